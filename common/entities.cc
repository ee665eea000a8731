// SPDX-License-Identifier: MIT
#include "common/entities.h"

#include "common/unicode.h"

namespace vrel {
namespace {

constexpr std::size_t kTextEntities = kEntities.size();

constexpr std::string_view kLineFeedMarker = "\\n";
// The start of a stored reference to a character outside ISO-8859-1: "&amp;#N;".
constexpr std::string_view kReferenceStart = "&amp;#";
constexpr std::size_t kMostReferenceDigits = 7;
constexpr char32_t kLastCodePoint = 0x10FFFF;

// Appends c, or its entity among the first count.
void appendEscaped(std::string& out, char c, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (kEntities[i].character == c) {
      out += kEntities[i].text;
      return;
    }
  }
  out += c;
}

// How a decoder reads stored text.
struct Reading {
  std::size_t entities = kTextEntities;
  bool lineFeeds = true;    // the marker is a line feed
  bool references = false;  // "&amp;#N;" beyond ISO-8859-1 is its character
};

// Returns the code point of a reference "&amp;#N;" at the start of text and its length, or
// nothing (code 0) when it shows as typed.
std::pair<char32_t, std::size_t> referenceAt(std::string_view text) {
  if (!text.starts_with(kReferenceStart)) return {0, 0};
  std::size_t at = kReferenceStart.size();
  char32_t code = 0;
  std::size_t digits = 0;
  for (; at < text.size() && isDigit(text[at]) && digits < kMostReferenceDigits; ++at, ++digits) {
    code = code * 10 + static_cast<char32_t>(text[at] - '0');
  }
  // A format character would change how the text around it reads (a right-to-left override
  // turns a comment around), so it shows as the reference's text.
  bool shown = digits > 0 && at < text.size() && text[at] == ';' && code > 0xFF &&
               code <= kLastCodePoint && !(code >= 0xD800 && code <= 0xDFFF) &&
               !isFormatControl(code);
  if (!shown) return {0, 0};
  return {code, at + 1};
}

// Calls emit with each character that stored text stands for, read as reading says.
template <typename Emit>
void decode(std::string_view stored, const Reading& reading, Emit emit) {
  for (std::size_t at = 0; at < stored.size();) {
    std::string_view rest = stored.substr(at);
    if (reading.lineFeeds && rest.starts_with(kLineFeedMarker)) {
      emit(U'\n');
      at += kLineFeedMarker.size();
      continue;
    }
    if (rest.front() == '&') {
      if (reading.references) {
        auto [code, length] = referenceAt(rest);
        if (length > 0) {
          emit(code);
          at += length;
          continue;
        }
      }
      const Entity* found = nullptr;
      for (std::size_t i = 0; i < reading.entities && found == nullptr; ++i) {
        if (rest.starts_with(kEntities[i].text)) found = &kEntities[i];
      }
      if (found != nullptr) {
        emit(static_cast<unsigned char>(found->character));
        at += found->text.size();
        continue;
      }
    }
    emit(static_cast<unsigned char>(rest.front()));
    ++at;
  }
}

// Returns stored text decoded into bytes (every character it stands for is one byte).
std::string decodeBytes(std::string_view stored, const Reading& reading) {
  std::string out;
  out.reserve(stored.size());
  decode(stored, reading, [&out](char32_t c) { out += static_cast<char>(c); });
  return out;
}

}  // namespace

std::string escapeMark(std::string_view raw) {
  std::string stored;
  stored.reserve(raw.size());
  for (char c : raw) appendEscaped(stored, c, kMarkEntities);
  return stored;
}

std::string unescapeMark(std::string_view stored) {
  return decodeBytes(stored, {.entities = kMarkEntities, .lineFeeds = false});
}

std::string escapeText(std::string_view decoded) {
  std::string stored;
  stored.reserve(decoded.size());
  for (char c : decoded) {
    if (c == '\n') {
      stored += kLineFeedMarker;
    } else if (!isDroppedControl(static_cast<unsigned char>(c))) {
      appendEscaped(stored, c, kTextEntities);
    }
  }
  return stored;
}

std::string unescapeText(std::string_view stored) { return decodeBytes(stored, {}); }

std::string unescapeTextEntities(std::string_view stored) {
  return decodeBytes(stored, {.lineFeeds = false});
}

std::u32string shownText(std::string_view stored) {
  std::u32string shown;
  shown.reserve(stored.size());
  decode(stored, {.references = true}, [&shown](char32_t c) { shown += c; });
  return shown;
}

}  // namespace vrel
