// SPDX-License-Identifier: MIT
// Bug headers, bug file checks and sweep ages of the admin tool.
#include "tools/bugtext.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/number.h"
#include "store/store.h"

namespace vrel::admin {
namespace {

// Returns value as decimal digits, at least width of them.
std::string padded(long long value, std::size_t width) {
  std::string text = std::to_string(value);
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}

bool isDigestChar(char c) {
  auto code = static_cast<unsigned char>(c);
  return code >= 32 && code <= 123;
}

// Returns true for a digest line as records hold it: 20 characters from space to "{", raw (as
// old records have it) or with & < > " ' as the five entities of stored text.
bool isStoredDigest(std::string_view text) {
  static constexpr std::string_view kEntities[][2] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};
  std::string plain;
  for (std::size_t at = 0; at < text.size();) {
    bool replaced = false;
    for (const auto& [entity, character] : kEntities) {
      if (text.substr(at).starts_with(entity)) {
        plain += character;
        at += entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) plain += text[at++];
  }
  auto ok = [](std::string_view digest) {
    return digest.size() == store::kDigestLength &&
           std::find_if_not(digest.begin(), digest.end(), isDigestChar) == digest.end();
  };
  return ok(text) || ok(plain);
}

// Gathers the problems of one file, up to the cap.
class Problems {
 public:
  void add(std::int64_t line, std::string what) {
    if (list_.size() < kMaxProblemsPerFile) {
      list_.push_back({line, std::move(what)});
    } else if (list_.size() == kMaxProblemsPerFile) {
      list_.push_back({0, "further problems are not listed"});
    }
  }
  std::vector<Problem> take() { return std::move(list_); }

 private:
  std::vector<Problem> list_;
};

}  // namespace

std::string headerFromFields(const BugFields& fields, std::string_view date) {
  std::string header;
  for (std::string_view line :
       {std::string_view(fields.title), std::string_view(fields.status),
        std::string_view(fields.reporter), std::string_view(fields.component), date,
        std::string_view(fields.details)}) {
    header += line;
    header += '\n';
  }
  return header;
}

std::optional<std::string> lineError(std::string_view value) {
  if (value.find('\n') != std::string_view::npos) return "holds a line feed";
  if (value.find('\0') != std::string_view::npos) return "holds a NUL byte";
  return std::nullopt;
}

HeaderText headerFromText(std::string_view text) {
  HeaderText result;
  if (text.find('\0') != std::string_view::npos) {
    result.error = "the header holds a NUL byte";
    return result;
  }
  int lines = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t lf = text.find('\n', at);
    if (++lines > store::kHeaderLines) {
      result.error = "the header has more than six lines";
      return result;
    }
    if (lf == std::string_view::npos) {
      result.header.append(text.substr(at));
      result.header += '\n';
      break;
    }
    result.header.append(text.substr(at, lf + 1 - at));
    at = lf + 1;
  }
  result.header.append(static_cast<std::size_t>(store::kHeaderLines - lines), '\n');
  return result;
}

std::string utcDate(std::int64_t seconds) {
  using std::chrono::days;
  using std::chrono::sys_seconds;
  std::chrono::year_month_day date{
      std::chrono::floor<days>(sys_seconds(std::chrono::seconds(seconds)))};
  return padded(static_cast<int>(date.year()), 4) + "-" +
         padded(static_cast<unsigned>(date.month()), 2) + "-" +
         padded(static_cast<unsigned>(date.day()), 2);
}

std::optional<std::int64_t> parseAge(std::string_view text) {
  if (text.size() < 2 || text.size() > 10) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  std::int64_t count = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + (c - '0');
  }
  return count * unit;
}

std::vector<Problem> checkBugText(std::string_view bytes) {
  Problems problems;
  if (bytes.empty()) {
    problems.add(1, "the file is empty; a bug file begins with six header lines");
    return problems.take();
  }
  std::int64_t line = 0;
  std::size_t at = 0;
  // Lines after the header, counted within the current comment record (0 to 3).
  int inRecord = 0;
  std::int64_t recordStart = 0;
  while (at < bytes.size()) {
    ++line;
    std::size_t lf = bytes.find('\n', at);
    bool ended = lf != std::string_view::npos;
    std::string_view text = bytes.substr(at, ended ? lf - at : std::string_view::npos);
    at = ended ? lf + 1 : bytes.size();
    bool nul = text.find('\0') != std::string_view::npos;
    if (!ended) problems.add(line, "the last line has no line feed");
    if (line <= store::kHeaderLines) {
      if (nul && line <= store::kSummaryLines) {
        problems.add(line, "NUL byte in the bug summary, which cuts the bug list short");
      }
      continue;
    }
    switch (inRecord) {
      case 0:
        recordStart = line;
        if (!text.empty()) problems.add(line, "a comment record must begin with an empty line");
        break;
      case 1:
        if (nul) problems.add(line, "NUL byte in a commenter's name");
        break;
      case 2:
        if (!isStoredDigest(text)) {
          problems.add(line, "the digest is not 20 characters from space to \"{\"");
        }
        break;
      default:
        if (nul) problems.add(line, "NUL byte in a comment");
        break;
    }
    inRecord = (inRecord + 1) % store::kRecordLineFeeds;
  }
  if (line < store::kHeaderLines) {
    problems.add(line, "the header has " + std::to_string(line) + " of its six lines");
  } else if (inRecord != 0) {
    problems.add(recordStart,
                 "the last comment record has " + std::to_string(inRecord) + " of its four lines");
  }
  return problems.take();
}

LastBug readLastBug(std::string_view bytes) {
  LastBug result;
  std::optional<std::int64_t> id = scanInt64(bytes);
  if (!id) {
    result.problem = Problem{1, "holds no bug id"};
  } else if (*id < 0) {
    result.problem = Problem{1, "holds a negative bug id"};
  } else {
    result.id = *id;
  }
  return result;
}

}  // namespace vrel::admin
