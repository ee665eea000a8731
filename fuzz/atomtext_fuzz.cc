// SPDX-License-Identifier: MIT
// Fuzz target: the Atom feed's text. Stored bytes become XML character data that holds only
// characters XML allows, escapes every markup character and, read back as XML, is the stored
// text decoded; a form value stored by the record rules comes back from the feed as it was sent,
// less the bytes those rules drop. The site address gives a tag authority that is a host name;
// the conditional headers' dates and entity tags read as they are written.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "atomfeed/atomfeed.h"
#include "common/decode.h"
#include "common/httpdate.h"
#include "common/record.h"
#include "fuzz/require.h"

namespace {

using vrel::fuzz::require;

bool dropped(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F);
}

// Returns XML character data read back as ISO-8859-1 bytes: the five entities the feed writes
// decoded, two-byte UTF-8 turned into its byte. Nothing when the text holds anything else: a
// stray "&", "<" or ">", a character above U+00FF, a code XML does not allow or a bad sequence.
std::optional<std::string> readXml(std::string_view xml) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t at = 0; at < xml.size();) {
    auto c = static_cast<unsigned char>(xml[at]);
    if (c == '&') {
      bool known = false;
      for (auto [entity, character] : kEntities) {
        if (xml.substr(at).starts_with(entity)) {
          out += character;
          at += entity.size();
          known = true;
          break;
        }
      }
      if (!known) return std::nullopt;
      continue;
    }
    if (c == '<' || c == '>' || c == '"' || c == '\'') return std::nullopt;
    if (c < 0x80) {
      if (dropped(c)) return std::nullopt;
      out += static_cast<char>(c);
      ++at;
      continue;
    }
    if ((c != 0xC2 && c != 0xC3) || at + 1 >= xml.size()) return std::nullopt;
    auto next = static_cast<unsigned char>(xml[at + 1]);
    if (next < 0x80 || next > 0xBF) return std::nullopt;
    auto byte = static_cast<unsigned char>((c & 0x1F) << 6 | (next & 0x3F));
    if (dropped(byte)) return std::nullopt;
    out += static_cast<char>(byte);
    at += 2;
  }
  return out;
}

// The stored text's meaning, a byte at a time: the line-feed marker a line feed, the stored
// entities their characters, the dropped codes gone.
std::string model(std::string_view stored) {
  static constexpr std::pair<std::string_view, char> kStored[] = {{"&amp;", '&'},  {"&lt;", '<'},
                                                                  {"&gt;", '>'},   {"&quot;", '"'},
                                                                  {"&#39;", '\''}, {"&#92;", '\\'}};
  std::string out;
  for (std::size_t at = 0; at < stored.size();) {
    if (stored.substr(at).starts_with("\\n")) {
      out += '\n';
      at += 2;
      continue;
    }
    bool entity = false;
    for (auto [text, character] : kStored) {
      if (stored.substr(at).starts_with(text)) {
        out += character;
        at += text.size();
        entity = true;
        break;
      }
    }
    if (entity) continue;
    auto c = static_cast<unsigned char>(stored[at++]);
    if (!dropped(c)) out += static_cast<char>(c);
  }
  return out;
}

void checkAuthority(std::string_view url) {
  std::string authority = vrel::atomfeed::tagAuthority(url);
  if (authority.empty()) return;
  for (char c : authority) {
    require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.',
            "an authority is a lower-case host name");
  }
  require(authority.front() != '.' && authority.front() != '-' && authority.back() != '.',
          "an authority neither starts nor ends with a dot");
  std::string lower(url);
  for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  require(lower.find("://" + authority) != std::string::npos ||
              lower.find("@" + authority) != std::string::npos,
          "the authority is the address's host");
}

// The conditional headers: an HTTP date is its own text again (but for the weekday, which is
// not checked, and a leap second), and an entity tag matches itself, weak or strong.
void checkConditions(std::string_view text, std::int64_t seconds) {
  if (std::optional<std::int64_t> date = vrel::parseHttpDate(text)) {
    std::string again = vrel::httpDate(*date);
    require(text.substr(23, 2) == "60" || again.substr(3) == text.substr(3),
            "an HTTP date is written as it was read");
  }
  // Years 0000 to 9999, which the fixed four-digit year holds.
  constexpr std::int64_t kFirst = -62167219200;
  constexpr std::int64_t kSpan = 253402300800 - kFirst;
  std::int64_t inRange = kFirst + (seconds % kSpan + kSpan) % kSpan;
  require(vrel::parseHttpDate(vrel::httpDate(inRange)) == inRange, "an HTTP date reads back");
  std::string_view tag = text.substr(0, text.find(','));
  std::size_t start = tag.find_first_not_of(" \t");
  if (start != std::string_view::npos) {
    tag = tag.substr(start, tag.find_last_not_of(" \t") + 1 - start);
    require(vrel::etagMatches(text, tag), "a list names its first tag");
    std::string weak = "W/" + std::string(tag);
    require(tag.starts_with("W/") || (vrel::etagMatches(weak, tag) && vrel::etagMatches(tag, weak)),
            "tags compare weakly");
  }
  require(vrel::etagMatches(std::string(text) + ", *", "\"x\""), "\"*\" names any tag");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string xml = vrel::atomfeed::xmlText(text);
  // A stored "&amp;#N;" may show as a character beyond ISO-8859-1 (the display rule), which
  // this reader of XML text does not read: such texts are left to the unit tests.
  if (text.find("&amp;#") == std::string_view::npos) {
    std::optional<std::string> read = readXml(xml);
    require(read.has_value(), "the feed's text is well-formed XML character data");
    require(*read == model(text), "the feed's text reads back as the stored text decoded");
  }

  // Sent, stored, fed: the value comes back as sent, less the codes stored text drops.
  std::string sent = vrel::decodeKeepingLineFeeds(text);
  std::string expected;
  for (char c : sent) {
    if (!dropped(static_cast<unsigned char>(c))) expected += c;
  }
  std::optional<std::string> fed = readXml(vrel::atomfeed::xmlText(vrel::recordText(text)));
  // A sent "&#N;" shows as the character it names (the display rule, beyond what this reader
  // reads), so only values without one come back byte for byte.
  if (expected.find("&#") == std::string::npos) {
    require(fed && *fed == expected, "a sent value comes back from the feed as it was sent");
  }

  checkAuthority(text);
  std::uint64_t seconds = 0;
  for (std::size_t i = 0; i < size && i < 8; ++i) seconds = seconds << 8 | data[i];
  checkConditions(text, static_cast<std::int64_t>(seconds));
  return 0;
}
