// SPDX-License-Identifier: MIT
#include "common/record.h"

#include "common/decode.h"

namespace vrel {
namespace {

// Appends the stored form of one decoded byte.
void appendStored(std::string& out, char c) {
  switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
  }
}

}  // namespace

std::string escapeMarkup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) appendStored(escaped, c);
  return escaped;
}

std::string recordText(std::string_view value) {
  std::string decoded = decodeKeepingLineFeeds(value);
  std::string stored;
  stored.reserve(decoded.size());
  for (char c : decoded) {
    if (c == '\n') {
      stored += "\\n";
    } else if (c == '\\') {
      stored += "&#92;";
    } else if (!isDroppedControl(static_cast<unsigned char>(c))) {
      appendStored(stored, c);
    }
  }
  return stored;
}

std::string recordMark(std::string_view digest) { return escapeMarkup(digest); }

}  // namespace vrel
