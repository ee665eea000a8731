// SPDX-License-Identifier: MIT
// Bug headers, bug file checks and sweep ages of the admin tool.
#include "tools/bugtext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/entities.h"
#include "common/latin1.h"
#include "common/text.h"
#include "store/bugfile.h"
#include "store/store.h"

namespace vrel::admin {
namespace {

// Turns admin input into bug headers and checks the text of existing bug files. Input passes
// through lineText, which converts one line to ISO-8859-1 or says why it cannot; headerFromText
// builds a full header from such lines. For checks, checkBugText walks the parsed file line by
// line in file order, and checkLine judges each line by its place in the header or record. What it
// finds gathers in one Problems list, capped per file, and problemLine formats an entry for
// printing.
bool isDigestChar(char c) {
  auto code = static_cast<unsigned char>(c);
  return code >= 32 && code <= 123;
}

// Returns true for a digest line as records hold it: 20 characters from space to "{", raw (as
// old records have it) or with & < > " ' as the five entities of stored text.
bool isStoredDigest(std::string_view text) {
  // The raw form is tried first. A digest with one "<" stored as "&lt;" is 23 characters long,
  // fails that test, and passes once unescaped to 20.
  auto ok = [](std::string_view digest) {
    return digest.size() == store::kDigestLength &&
           std::find_if_not(digest.begin(), digest.end(), isDigestChar) == digest.end();
  };
  return ok(text) || ok(unescapeMark(text));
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

// Returns "0x1B" for the byte 0x1B.
std::string hexByte(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// Returns a typed header line in the stored form of the text that the web forms send: the
// documented line break "\n" as a line feed, then escapeText, so that markup is stored as its
// entities and a page shows it as text.
std::string storedLine(std::string_view typed) {
  constexpr std::string_view kTypedBreak = "\\n";
  std::string decoded;
  decoded.reserve(typed.size());
  for (std::size_t at = 0; at < typed.size(); ++at) {
    if (typed.substr(at).starts_with(kTypedBreak)) {
      decoded += '\n';
      ++at;
    } else {
      decoded += typed[at];
    }
  }
  return escapeText(decoded);
}

// Returns one line of text in ISO-8859-1, or why not; place ("line 2, " or "") goes before the
// character's number in a message.
HeaderText lineText(std::string_view text, Encoding encoding, const std::string& place) {
  HeaderText result;
  if (text.find('\n') != std::string_view::npos) {
    result.error = "holds a line feed";
    return result;
  }
  if (text.find('\0') != std::string_view::npos) {
    result.error = "holds a NUL byte";
    return result;
  }
  if (encoding == Encoding::kUtf8) {
    Latin1 latin1 = latin1FromUtf8(text);
    std::string at = " at " + place + "character " + std::to_string(latin1.character);
    switch (latin1.fault) {
      case Latin1::Fault::kNone:
        result.header = std::move(latin1.text);
        break;
      case Latin1::Fault::kNotLatin1:
        result.error = "holds " + latin1.shown + at + ", which is not in ISO-8859-1";
        return result;
      case Latin1::Fault::kNotUtf8:
        result.error = "is not UTF-8: " + latin1.shown + at +
                       "; give --latin1 if the text is ISO-8859-1 already";
        return result;
    }
  } else {
    result.header = text;
  }
  auto control = std::find_if(result.header.begin(), result.header.end(), isControlByte);
  if (control != result.header.end()) {
    result.error = "holds the control character " + hexByte(static_cast<unsigned char>(*control)) +
                   " at " + place + "character " +
                   std::to_string(control - result.header.begin() + 1);
    result.header.clear();
    return result;
  }
  result.header = storedLine(result.header);
  return result;
}

// Returns the length of the UTF-8 look-alike at the start of bytes: a lead byte 0xC2 to 0xF4
// followed by the continuation bytes (0x80 to 0xBF) that it calls for; 0 when there is none.
std::size_t utf8LookAlike(std::string_view bytes) {
  auto lead = static_cast<unsigned char>(bytes[0]);
  // The lead byte gives the length: 0xC3 calls for 2 bytes, 0xE2 for 3, 0xF0 for 4. The bytes
  // 0xC0, 0xC1 and those above 0xF4 never begin a character in UTF-8. The text must not be empty,
  // as its first byte is read unchecked.
  std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                       : lead >= 0xE0 && lead <= 0xEF ? 3
                       : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                      : 0;
  if (length == 0 || bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[i]);
    if (next < 0x80 || next > 0xBF) return 0;
  }
  return length;
}

// Adds the problems of one line's characters: the first UTF-8 look-alike (in header lines),
// then the first control character other than NUL outside it.
void checkCharacters(std::int64_t line, std::string_view text, bool header, Problems& problems) {
  std::string lookAlike;
  std::optional<unsigned char> control;
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::size_t length = header ? utf8LookAlike(text.substr(at)) : 0;
    if (length > 0) {
      if (lookAlike.empty()) {
        for (std::size_t i = 0; i < length; ++i) {
          if (i > 0) lookAlike += ' ';
          lookAlike += hexByte(static_cast<unsigned char>(text[at + i]));
        }
      }
      // Steps over the rest of the sequence, with the loop's own increment adding the last step,
      // so continuation bytes are not tested as control characters. Later look-alikes are skipped
      // the same way but not named: for 0xC3 0xA9 the message reads "0xC3 0xA9" once.
      at += length - 1;
    } else if (!control && text[at] != '\0' && isControlByte(text[at])) {
      control = static_cast<unsigned char>(text[at]);
    }
  }
  if (!lookAlike.empty()) {
    problems.add(line, "the bytes " + lookAlike +
                           " look like UTF-8 text, but bug files are ISO-8859-1 text");
  }
  if (control) {
    problems.add(line, "control character " + hexByte(*control) +
                           ", which a terminal showing the file would act on");
  }
}

// Where a line stands in a bug file: in the header, or which line of a comment record.
enum class Place { kHeader, kOpening, kName, kMark, kComment };

// Adds the problems of one line; ended is false for a last line without its line feed.
void checkLine(std::int64_t line, std::string_view text, Place place, bool ended,
               Problems& problems) {
  bool nul = text.find('\0') != std::string_view::npos;
  if (!ended) problems.add(line, "the last line has no line feed");
  checkCharacters(line, text, place == Place::kHeader, problems);
  switch (place) {
    case Place::kHeader:
      // Only the first kSummaryLines lines make up the summary, so a NUL further down the header
      // is not reported by this case.
      if (nul && line <= store::kSummaryLines) {
        problems.add(line, "NUL byte in the bug summary, which cuts the bug list short");
      }
      break;
    case Place::kOpening:
      if (!text.empty()) problems.add(line, "a comment record must begin with an empty line");
      break;
    case Place::kName:
      if (nul) problems.add(line, "NUL byte in a commenter's name");
      break;
    case Place::kMark:
      if (!isStoredDigest(text)) {
        problems.add(line, "the digest is not 20 characters from space to \"{\"");
      }
      break;
    case Place::kComment:
      if (nul) problems.add(line, "NUL byte in a comment");
      break;
  }
}

}  // namespace

std::string headerFromFields(const BugFields& fields, std::int64_t now) {
  return store::bugHeader(
      {fields.title, fields.status, fields.reporter, fields.component, fields.details}, now);
}

HeaderText lineFromValue(std::string_view value, Encoding encoding) {
  return lineText(value, encoding, "");
}

HeaderText headerFromText(std::string_view text, Encoding encoding) {
  HeaderText result;
  // Looked for in the whole text first, so this message carries no line number.
  if (text.find('\0') != std::string_view::npos) {
    result.error = "holds a NUL byte";
    return result;
  }
  std::vector<std::string_view> lines;
  // A line feed at the very end opens no further line: "a\nb\n" and "a\nb" both give two lines,
  // and an empty text gives none.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t lf = text.find('\n', at);
    std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() > static_cast<std::size_t>(store::kHeaderLines)) {
    result.error = "has more than six lines";
    return result;
  }
  bool empty = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Accepts text with CRLF line ends; a carriage return left in place would reach the control
    // character check.
    if (line.ends_with('\r')) line.remove_suffix(1);
    HeaderText taken = lineText(line, encoding, "line " + std::to_string(i + 1) + ", ");
    if (!taken.error.empty()) return taken;
    empty = empty && taken.header.empty();
    result.header += taken.header;
    result.header += '\n';
  }
  // Judged by the lines' contents, so a text of nothing but line ends is refused like one with no
  // lines.
  if (empty) {
    result.header.clear();
    result.error = "is empty";
    return result;
  }
  // Missing lines are added as empty ones, so a header always has six: two lines given are
  // followed by four more line feeds.
  result.header.append(static_cast<std::size_t>(store::kHeaderLines) - lines.size(), '\n');
  return result;
}

std::vector<Problem> checkBugText(std::string_view bytes) {
  Problems problems;
  // Handled apart because the check below reads the last byte, which an empty text does not have.
  if (bytes.empty()) {
    problems.add(1, "the file is empty; a bug file begins with six header lines");
    return problems.take();
  }
  store::BugFile file = store::readBugFile(bytes);
  // The total is needed in advance so that check can recognise the last line, the only one that
  // may lack its line feed.
  std::int64_t lines = file.headerLines;
  for (const store::Record& record : file.records) lines += record.lines;
  if (file.torn) lines += file.torn->lines;
  std::int64_t line = 0;
  // Numbers the lines by counting its own calls, so it must be called once for each line and in
  // file order; a skipped or swapped call would misnumber all that follow.
  auto check = [&](std::string_view text, Place place) {
    ++line;
    checkLine(line, text, place, line < lines || bytes.back() == '\n', problems);
  };
  for (int i = 0; i < file.headerLines; ++i) {
    check(file.header[static_cast<std::size_t>(i)], Place::kHeader);
  }
  auto checkRecord = [&](const store::Record& record) {
    const std::pair<std::string_view, Place> fields[] = {{record.opening, Place::kOpening},
                                                         {record.name, Place::kName},
                                                         {record.mark, Place::kMark},
                                                         {record.comment, Place::kComment}};
    // A torn record has fewer lines than fields, so only those present are checked. Taking the
    // missing ones for empty lines would report faults in lines that do not exist.
    for (int i = 0; i < record.lines; ++i) {
      check(fields[i].first, fields[i].second);
    }
  };
  for (const store::Record& record : file.records) checkRecord(record);
  if (file.torn) checkRecord(*file.torn);
  if (file.headerLines < store::kHeaderLines) {
    problems.add(line, "the header has " + std::to_string(line) + " of its six lines");
  } else if (file.torn && file.torn->lines < store::kRecordLineFeeds) {
    problems.add(
        line - file.torn->lines + 1,
        "the last comment record has " + std::to_string(file.torn->lines) + " of its four lines");
  }
  return problems.take();
}

std::string problemLine(std::string_view path, const Problem& problem) {
  std::string text(path);
  if (problem.line > 0) {
    text += ':';
    text += std::to_string(problem.line);
  }
  text += ": ";
  text += problem.what;
  text += '\n';
  return text;
}

}  // namespace vrel::admin
