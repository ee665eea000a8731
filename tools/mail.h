// SPDX-License-Identifier: MIT
// The mails that vrelctl notify hands to sendmail: RFC 5322 messages in UTF-8 whose headers made
// from stored text are RFC 2047 encoded-words (so no title can add a header line) and whose body
// is quoted-printable (so no line is too long and no byte is taken for SMTP's own).
//
// Lines end in a bare line feed, as sendmail -t takes them on standard input; the mail system
// turns them into CRLF on the wire.
#ifndef VREL_TOOLS_MAIL_H_
#define VREL_TOOLS_MAIL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::admin {

// Returns text with the bytes that may not stand in a header dropped: CR, LF and the other
// controls but tab, which becomes a space.
std::string headerSafe(std::string_view text);

// Returns UTF-8 text (CR and LF dropped) as encoded-words "=?UTF-8?B?...?=", each at most 75
// characters and never splitting a character, joined by a folding line feed and a space; empty
// for empty text.
std::string encodedWords(std::string_view utf8);

// Returns UTF-8 text with line feeds as a quoted-printable body: lines of at most 76 characters
// (soft breaks "=" at their end), "=", the bytes outside printable ASCII, white space before a
// line's end, and a "." or "From " opening a line encoded as =XX.
std::string quotedPrintable(std::string_view text);

// Returns seconds since 1970 as a mail's Date, "Mon, 04 Jan 2027 23:15:08 +0000".
std::string mailDate(std::int64_t seconds);

// One mail. The addresses and ids are ASCII that the caller checked; subjectPrefix is ASCII of
// our own, subjectText stored text shown (UTF-8), encoded.
struct Mail {
  std::string from;
  std::vector<std::string> to;
  std::int64_t date = 0;
  std::string messageId;  // "<...@host>"
  std::string thread;     // "<...@host>" for In-Reply-To and References; empty: none
  std::string subjectPrefix;
  std::string subjectText;
  std::string body;  // UTF-8 lines
};

// Returns the whole message.
std::string mailText(const Mail& mail);

}  // namespace vrel::admin

#endif  // VREL_TOOLS_MAIL_H_
