// SPDX-License-Identifier: MIT
// Stored text as HTML: escaping, line breaks, and the links that the pages' script makes.
#include "bugpage/html.h"

#include <cstddef>
#include <cstdint>

#include "common/entities.h"
#include "common/latin1.h"
#include "common/number.h"

namespace vrel::bugpage {
namespace {

constexpr bool isNoncharacter(char32_t c) {
  return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// The script's \w: ASCII letters, digits and the underscore.
constexpr bool isWordChar(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'_';
}

constexpr bool isDigitChar(char32_t c) { return c >= U'0' && c <= U'9'; }

// The script's \s.
constexpr bool isSpaceChar(char32_t c) {
  return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

constexpr char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c + (U'a' - U'A') : c; }

// Returns true when line holds word (lower case ASCII) at at, in any letter case.
bool holdsAt(std::u32string_view line, std::size_t at, std::u32string_view word) {
  if (line.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(line[at + i]) != word[i]) return false;
  }
  return true;
}

// A link found in a line: where it starts and ends, where the search goes on, and its target
// (an address, or a bug id).
struct Found {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t next = 0;
  bool external = false;
  std::u32string target;
};

// Returns the end of the address of a web address that ends at end: without the punctuation
// that ends a sentence, and a closing bracket that the address did not open.
std::size_t trimAddress(std::u32string_view line, std::size_t start, std::size_t end) {
  for (;;) {
    char32_t last = line[end - 1];
    bool punctuation = std::u32string_view(U".,;:!?'\"").find(last) != std::u32string_view::npos;
    bool unopened =
        last == U')' && line.substr(start, end - 1 - start).find(U'(') == std::u32string_view::npos;
    if (!punctuation && !unopened) return end;
    --end;
  }
}

// The end of a web address "http://..." or "https://..." at at, when one starts there.
std::size_t addressEnd(std::u32string_view line, std::size_t at) {
  if (!holdsAt(line, at, U"http")) return 0;
  std::size_t i = at + 4;
  if (i < line.size() && lower(line[i]) == U's') ++i;
  if (!holdsAt(line, i, U"://")) return 0;
  i += 3;
  std::size_t rest = i;
  while (i < line.size() && !isSpaceChar(line[i]) && line[i] != U'<' && line[i] != U'>' &&
         line[i] != U'"') {
    ++i;
  }
  return i > rest ? i : 0;
}

// The end of 1 to 18 digits at at that no word character follows, or 0.
std::size_t numberEnd(std::u32string_view line, std::size_t at) {
  std::size_t i = at;
  while (i < line.size() && isDigitChar(line[i])) ++i;
  if (i == at || i - at > 18 || (i < line.size() && isWordChar(line[i]))) return 0;
  return i;
}

// Returns the bug id of digits as the script takes it: no leading zeros; empty for zero.
std::u32string bugIdOf(std::u32string_view digits) {
  std::size_t first = digits.find_first_not_of(U'0');
  return first == std::u32string_view::npos ? std::u32string()
                                            : std::u32string(digits.substr(first));
}

// Returns the first link in line from from on, as the script's one expression finds them;
// nothing (start at the line's end) when there is none.
Found findLink(std::u32string_view line, std::size_t from) {
  for (std::size_t at = from; at < line.size(); ++at) {
    if (std::size_t end = addressEnd(line, at)) {
      std::size_t trimmed = trimAddress(line, at, end);
      Found found{at, trimmed, end, true, std::u32string(line.substr(at, trimmed - at))};
      // The address needs a host: a first character that is not / ? or #.
      std::size_t host = found.target.find(U"://") + 3;
      if (host < found.target.size() &&
          std::u32string_view(U"/?#").find(found.target[host]) == std::u32string_view::npos) {
        return found;
      }
      found.target.clear();
      found.end = found.start;
      return found;
    }
    bool boundary = at == 0 || !isWordChar(line[at - 1]);
    if (boundary && holdsAt(line, at, U"bug")) {
      std::size_t i = at + 3;
      std::size_t spaces = i;
      while (i < line.size() && isSpaceChar(line[i])) ++i;
      if (i > spaces) {
        if (i < line.size() && line[i] == U'#') ++i;
        if (std::size_t end = numberEnd(line, i)) {
          return {at, end, end, false, bugIdOf(line.substr(i, end - i))};
        }
      }
    }
    if (line[at] == U'#' && (at == 0 || (!isWordChar(line[at - 1]) && line[at - 1] != U'&'))) {
      if (std::size_t end = numberEnd(line, at + 1)) {
        return {at, end, end, false, bugIdOf(line.substr(at + 1, end - at - 1))};
      }
    }
  }
  return {line.size(), line.size(), line.size(), false, {}};
}

// Appends one shown line of a text, its links made.
void appendLinked(std::string& out, std::u32string_view line) {
  std::size_t at = 0;
  std::size_t from = 0;
  while (from < line.size()) {
    Found found = findLink(line, from);
    from = found.next;
    // A match that is no link (an address without a host, bug 0) stays text.
    if (found.target.empty()) continue;
    appendChars(out, line.substr(at, found.start - at));
    out += "<a href=\"";
    if (found.external) {
      appendChars(out, found.target);
      out += "\" rel=\"nofollow ugc noopener\">";
    } else {
      out += "bugview.html?id=";
      appendChars(out, found.target);
      out += "\">";
    }
    appendChars(out, line.substr(found.start, found.end - found.start));
    out += "</a>";
    at = found.end;
  }
  appendChars(out, line.substr(at));
}

}  // namespace

void appendChars(std::string& out, std::u32string_view chars) {
  for (char32_t c : chars) {
    std::string_view entity = markupEntity(c);
    if (!entity.empty()) {
      out += entity;
    } else if (c <= 0xFF && isDroppedControl(static_cast<unsigned char>(c)) && c != U'\n') {
      // No HTML text.
    } else if (isNoncharacter(c)) {
      out.append("&amp;#").append(decimal(static_cast<std::uint64_t>(c))).append(";");
    } else {
      appendUtf8(out, c);
    }
  }
}

void appendEscaped(std::string& out, std::string_view raw) {
  std::u32string chars;
  chars.reserve(raw.size());
  for (char c : raw) chars += static_cast<unsigned char>(c);
  appendChars(out, chars);
}

std::u32string lineChars(std::string_view stored) {
  std::u32string shown = shownText(stored);
  std::u32string line;
  line.reserve(shown.size());
  for (char32_t c : shown) {
    if (c == U'\n') {
      line += U"\\n";
    } else {
      line += c;
    }
  }
  return line;
}

void appendLine(std::string& out, std::string_view stored) { appendChars(out, lineChars(stored)); }

void appendText(std::string& out, std::string_view stored) {
  std::u32string shown = shownText(stored);
  std::u32string_view rest = shown;
  for (;;) {
    std::size_t lf = rest.find(U'\n');
    appendLinked(out, rest.substr(0, lf));
    if (lf == std::u32string_view::npos) return;
    out += "<br>";
    rest.remove_prefix(lf + 1);
  }
}

}  // namespace vrel::bugpage
