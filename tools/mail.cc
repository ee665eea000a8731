// SPDX-License-Identifier: MIT
// The text of notify's mails: encoded-words, quoted-printable and the header block.
#include "tools/mail.h"

#include "common/httpdate.h"

namespace vrel::admin {
namespace {

// Builds a complete mail as text from a Mail. mailText writes the headers in order, sending the
// stored part of the subject through encodedWords and the body through quotedPrintable. Both
// encoders work on bytes and cut their output into short lines, each at places where no character
// or code is split.
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kHex = "0123456789ABCDEF";
// Bytes of UTF-8 in one encoded-word: 60 base64 characters, 72 with "=?UTF-8?B?" and "?=".
constexpr std::size_t kWordBytes = 45;
constexpr std::size_t kBodyWidth = 76;

// Turns three bytes into four characters and pads a short last group with "=". The single byte "b"
// (0x62) gives the indexes 24 and 32, so "Yg==".
std::string base64(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(group >> 18) & 63];
    out += kBase64[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[group & 63] : '=';
  }
  return out;
}

bool isContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Appends one line's quoted-printable form (without its line feed) to out.
void appendQuotedLine(std::string_view line, std::string& out) {
  std::size_t width = 0;
  auto put = [&](std::string_view piece) {
    // One column is kept for the "=" of a soft break, so a line holds 75 characters of text.
    // Pieces arrive whole, which keeps a code such as "=E9" on one line.
    if (width + piece.size() > kBodyWidth - 1) {
      out += "=\n";
      width = 0;
    }
    out += piece;
    width += piece.size();
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    auto byte = static_cast<unsigned char>(line[i]);
    bool last = i + 1 == line.size();
    // Encoding the first byte is enough to hide the whole opening: "From me" becomes "=46rom me".
    bool opening = i == 0 && (byte == '.' || line.starts_with("From "));
    bool plain =
        (byte >= 33 && byte <= 126 && byte != '=') || ((byte == ' ' || byte == '\t') && !last);
    if (plain && !opening) {
      put(line.substr(i, 1));
    } else {
      char code[3] = {'=', kHex[byte >> 4], kHex[byte & 15]};
      put(std::string_view(code, 3));
    }
  }
}

}  // namespace

std::string headerSafe(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += ' ';
    } else if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    }
  }
  return out;
}

std::string encodedWords(std::string_view utf8) {
  std::string safe = headerSafe(utf8);
  std::string_view rest = safe;
  std::string out;
  while (!rest.empty()) {
    // The cut moves back while the next word would start inside a character. With 44 ASCII bytes
    // and then C3 A9, byte 45 is A9, so the cut drops to 44 and both bytes go to the next word.
    std::size_t cut = std::min(rest.size(), kWordBytes);
    while (cut < rest.size() && cut > 0 && isContinuation(rest[cut])) --cut;
    // Malformed text made of continuation bytes alone would bring the cut to 0 and the loop would
    // never advance, so it is cut at full length.
    if (cut == 0) cut = std::min(rest.size(), kWordBytes);
    if (!out.empty()) out += "\n ";
    out += "=?UTF-8?B?" + base64(rest.substr(0, cut)) + "?=";
    rest.remove_prefix(cut);
  }
  return out;
}

std::string quotedPrintable(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    appendQuotedLine(text.substr(0, end), out);
    out += '\n';
    // A last line without a line feed still gets one in the output, and a final line feed opens no
    // extra empty line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

std::string mailDate(std::int64_t seconds) {
  std::string date = httpDate(seconds);
  if (date.ends_with(" GMT")) date.replace(date.size() - 3, 3, "+0000");
  return date;
}

std::string mailText(const Mail& mail) {
  std::string to;
  for (const std::string& address : mail.to) to += (to.empty() ? "" : ",\n ") + address;
  std::string text = "Date: " + mailDate(mail.date) + "\nFrom: " + mail.from + "\nTo: " + to +
                     "\nSubject: " + headerSafe(mail.subjectPrefix);
  if (!mail.subjectText.empty()) text += "\n " + encodedWords(mail.subjectText);
  text += "\nMessage-ID: " + mail.messageId + "\n";
  if (!mail.thread.empty()) {
    text += "In-Reply-To: " + mail.thread + "\nReferences: " + mail.thread + "\n";
  }
  text +=
      "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
      "Content-Transfer-Encoding: quoted-printable\nAuto-Submitted: auto-generated\n\n";
  text += quotedPrintable(mail.body);
  return text;
}

}  // namespace vrel::admin
