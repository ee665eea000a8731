// SPDX-License-Identifier: MIT
// UTF-8 decoding into ISO-8859-1.
#include "common/latin1.h"

#include <cstdint>
#include <cstdio>

namespace vrel {
namespace {

// Turns UTF-8 into one byte per character, and single code points into UTF-8. latin1FromUtf8 calls
// decode at the start of each character and moves on by the length it returns, where 0 stands for
// bad bytes. The first bad character ends the walk with the text emptied and the fault described,
// so no partial result gets out. appendUtf8 goes the other way and checks nothing.
bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Returns "0xE9" for the byte 0xE9.
std::string hexByte(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// Returns "U+20AC" for the character U+20AC, with at least four hex digits.
std::string codePoint(char32_t character) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(character));
  return text;
}

// The character that a UTF-8 sequence starting at bytes[0] encodes and its length in bytes;
// length 0 when the bytes there are not UTF-8.
struct Decoded {
  char32_t character = 0;
  std::size_t length = 0;
};

Decoded decode(std::string_view bytes) {
  // bytes must not be empty, which the loop in latin1FromUtf8 sees to.
  auto lead = static_cast<unsigned char>(bytes[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t character = 0;
  char32_t least = 0;  // the smallest value of this length: anything below is overlong
  // C0 and C1 are left out because they could only start overlong forms of characters below 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    character = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    character = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    character = lead & 0x07;
    least = 0x10000;
  } else {
    return {};
  }
  if (bytes.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[i]);
    if (!isContinuation(next)) return {};
    // Each byte adds six low bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    character = (character << 6) | (next & 0x3F);
  }
  // Catches what the lead byte cannot tell: E0 9F BF comes to 0x7FF, below 0x800, and F4 90 80 80
  // to 0x110000.
  if (character < least || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF)) {
    return {};
  }
  return {character, length};
}

}  // namespace

Latin1 latin1FromUtf8(std::string_view utf8) {
  Latin1 result;
  // No character takes less than one byte of UTF-8, so the result fits without growing.
  result.text.reserve(utf8.size());
  std::size_t characters = 0;
  for (std::size_t at = 0; at < utf8.size();) {
    // Counted before decoding, so a fault names its character from 1.
    ++characters;
    Decoded decoded = decode(utf8.substr(at));
    if (decoded.length == 0) {
      result.fault = Latin1::Fault::kNotUtf8;
      result.shown = "the byte " + hexByte(static_cast<unsigned char>(utf8[at]));
    } else if (decoded.character > 0xFF) {
      result.fault = Latin1::Fault::kNotLatin1;
      result.shown = codePoint(decoded.character) + " \"" +
                     std::string(utf8.substr(at, decoded.length)) + "\"";
    }
    if (result.fault != Latin1::Fault::kNone) {
      result.text.clear();
      result.character = characters;
      result.offset = at;
      result.error =
          result.shown + " at character " + std::to_string(characters) +
          (result.fault == Latin1::Fault::kNotUtf8 ? " is not UTF-8" : " is not in ISO-8859-1");
      return result;
    }
    result.text += static_cast<char>(static_cast<unsigned char>(decoded.character));
    at += decoded.length;
  }
  return result;
}

// The lead byte's high bits tell the length, and each later byte carries six bits: U+00E9 gives
// 0xC0 | 0x03 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string& out, char32_t code) {
  auto byte = [&out](char32_t value) { out += static_cast<char>(value); };
  if (code < 0x80) {
    byte(code);
  } else if (code < 0x800) {
    byte(0xC0 | (code >> 6));
    byte(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    byte(0xE0 | (code >> 12));
    byte(0x80 | ((code >> 6) & 0x3F));
    byte(0x80 | (code & 0x3F));
  } else {
    byte(0xF0 | (code >> 18));
    byte(0x80 | ((code >> 12) & 0x3F));
    byte(0x80 | ((code >> 6) & 0x3F));
    byte(0x80 | (code & 0x3F));
  }
}

}  // namespace vrel
