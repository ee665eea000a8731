// SPDX-License-Identifier: MIT
// Fuzz target: the header text of `vrelctl new` and one header value, as ISO-8859-1 and as
// UTF-8, against a model of the rules; a taken header is six lines that check finds sound but
// for UTF-8 look-alikes, and taking it again gives it back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/entities.h"
#include "common/text.h"
#include "fuzz/require.h"
#include "tools/bugtext.h"

namespace {

using vrel::admin::Encoding;
using vrel::admin::HeaderText;
using vrel::fuzz::require;

// Returns the code points of strict UTF-8 (no overlong form, surrogate or value above
// U+10FFFF); nothing for other bytes.
std::optional<std::vector<std::uint32_t>> decodeUtf8(std::string_view text) {
  std::vector<std::uint32_t> points;
  for (std::size_t at = 0; at < text.size();) {
    auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80         ? 1
                         : (lead >> 5) == 6  ? 2
                         : (lead >> 4) == 14 ? 3
                         : (lead >> 3) == 30 ? 4
                                             : 0;
    if (length == 0 || at + length > text.size()) return std::nullopt;
    std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = point << 6 | (next & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return std::nullopt;
    }
    points.push_back(point);
    at += length;
  }
  return points;
}

std::string utf8FromLatin1(std::string_view latin1) {
  std::string out;
  for (char c : latin1) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | byte >> 6);
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// The line as ISO-8859-1 when the rules take it.
std::optional<std::string> modelLine(std::string_view value, Encoding encoding) {
  std::string latin1;
  if (encoding == Encoding::kLatin1) {
    latin1 = value;
  } else {
    std::optional<std::vector<std::uint32_t>> points = decodeUtf8(value);
    if (!points) return std::nullopt;
    for (std::uint32_t point : *points) {
      if (point > 0xFF) return std::nullopt;
      latin1 += static_cast<char>(point);
    }
  }
  for (char c : latin1) {
    if (c == '\0' || vrel::isControlByte(c)) return std::nullopt;
  }
  return latin1;
}

// The typed line with the documented break "\n" as a line feed: the text a page shows.
std::string shownText(std::string_view typed) {
  std::string shown;
  for (std::size_t at = 0; at < typed.size(); ++at) {
    if (typed.substr(at).starts_with("\\n")) {
      shown += '\n';
      ++at;
    } else {
      shown += typed[at];
    }
  }
  return shown;
}

// The line as it is stored when the rules take it: its ISO-8859-1 text escaped as the web
// forms' text is.
std::optional<std::string> modelStored(std::string_view value, Encoding encoding) {
  std::optional<std::string> latin1 = modelLine(value, encoding);
  if (latin1) return vrel::escapeText(shownText(*latin1));
  return latin1;
}

void checkLine(std::string_view value, Encoding encoding) {
  HeaderText line = vrel::admin::lineFromValue(value, encoding);
  std::optional<std::string> expected = modelStored(value, encoding);
  require(line.error.empty() == expected.has_value(), "a value is taken by the rules");
  require(!line.error.empty() || line.header == *expected, "a taken value is its text escaped");
  require(line.error.empty() || line.header.empty(), "a refused value gives no text");
  require(line.error.find('\n') == std::string::npos, "a refusal is one line");
}

void checkHeader(std::string_view text, Encoding encoding) {
  HeaderText header = vrel::admin::headerFromText(text, encoding);
  // The model: at most six lines, a carriage return before each line feed dropped, each taken
  // by the value rules and escaped, one line with text at least, padded to six.
  std::optional<std::string> expected = std::string();
  if (text.find('\0') != std::string_view::npos) expected.reset();
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; expected && !rest.empty();) {
    std::size_t lf = rest.find('\n');
    lines.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  }
  if (lines.size() > 6) expected.reset();
  bool anyText = false;
  for (std::string_view line : lines) {
    if (!expected) break;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::optional<std::string> taken = modelStored(line, encoding);
    if (!taken) {
      expected.reset();
      break;
    }
    anyText = anyText || !taken->empty();
    *expected += *taken + "\n";
  }
  if (expected && !anyText) expected.reset();
  if (expected) expected->append(6 - lines.size(), '\n');
  require(header.error.empty() == expected.has_value(), "a header text is taken by the rules");
  require(header.error.find('\n') == std::string::npos, "a refusal is one line");
  if (!expected) {
    require(header.header.empty(), "a refused header gives no text");
    return;
  }
  require(header.header == *expected, "a taken header is its lines escaped");
  for (const vrel::admin::Problem& problem : vrel::admin::checkBugText(header.header)) {
    require(problem.what.find("look like UTF-8") != std::string::npos,
            "check finds nothing wrong with a header that new takes");
  }
  // What a page shows of the stored header, typed again, is stored the same.
  std::string shown;
  for (std::string_view rest = header.header; !rest.empty();) {
    std::size_t lf = rest.find('\n');
    std::string line = vrel::unescapeText(rest.substr(0, lf));
    for (std::size_t at = 0; (at = line.find('\n', at)) != std::string::npos; at += 2) {
      line.replace(at, 1, "\\n");
    }
    shown += line + "\n";
    rest.remove_prefix(lf + 1);
  }
  require(vrel::admin::headerFromText(shown, Encoding::kLatin1).header == header.header,
          "a taken header, shown and typed again, is stored the same");
  require(
      vrel::admin::headerFromText(utf8FromLatin1(shown), Encoding::kUtf8).header == header.header,
      "a taken header, shown and typed again as UTF-8, is stored the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (Encoding encoding : {Encoding::kLatin1, Encoding::kUtf8}) {
    checkHeader(text, encoding);
    checkLine(text, encoding);
  }
  return 0;
}
