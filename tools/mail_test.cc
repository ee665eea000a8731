// SPDX-License-Identifier: MIT
// notify's mail text and its mark: encoded-words that decode to the text and never break a
// character or a header, quoted-printable lines within bounds, and a mark read back as written.
#include "tools/mail.h"

#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "tools/notify.h"

namespace vrel::admin {
namespace {

// Checks the text that notify sends and the mark it keeps, by comparing whole outputs with
// literals worked out by hand. The encoder tests add long inputs and measure each line they
// produce, because limits and cut points only show there. The mark is written, parsed back and
// compared, and then damaged texts must each be refused with the exact message.
TEST(MailTest, EncodedWordsKeepCharactersWholeAndHeadersShut) {
  EXPECT_EQ(encodedWords(""), "");
  EXPECT_EQ(encodedWords("caf\xC3\xA9"), "=?UTF-8?B?Y2Fmw6k=?=");
  // CR, LF and other controls go; a tab is a space.
  EXPECT_EQ(encodedWords("x\r\nBcc: e@x\t\x7f"), encodedWords("xBcc: e@x "));
  // 44 ASCII bytes then a two-byte character: the character goes whole into the next word.
  std::string text = std::string(44, 'a') + "\xC3\xA9" + "b";
  // The first word holds 44 bytes: 14 full groups "aaa" give "YWFh" each, and the two bytes left
  // give "YWE=". The second holds C3 A9 62, which is "w6li".
  std::string words = encodedWords(text);
  std::string aaa;
  for (int i = 0; i < 14; ++i) aaa += "YWFh";
  EXPECT_EQ(words, "=?UTF-8?B?" + aaa + "YWE=?=\n =?UTF-8?B?w6li?=");
  std::string quotes;
  for (int i = 0; i < 100; ++i) quotes += "\xE2\x80\x99";
  words = encodedWords(quotes);
  // The opening "=?UTF-8?B?" takes 10 characters and 45 bytes take 60 in base64, so the closing
  // "?=" begins at 70.
  EXPECT_EQ(words.find("?=\n =?UTF-8?B?"), 70u);  // 15 characters, 45 bytes, a word
  // Each step skips the line feed and the folding space, so only the word itself is measured.
  for (std::size_t start = 0, end; start < words.size(); start = end + 2) {
    end = words.find("\n ", start);
    if (end == std::string::npos) end = words.size();
    EXPECT_LE(end - start, 75u);
  }
}

TEST(MailTest, QuotedPrintableLines) {
  struct Case {
    std::string_view text;
    std::string_view encoded;
  };
  const Case cases[] = {
      {"plain\n", "plain\n"},
      {"a=b caf\xC3\xA9\n", "a=3Db caf=C3=A9\n"},
      {"trailing \nand\ttab\t\n", "trailing=20\nand\ttab=09\n"},
      {".\nFrom me\nFromage\n", "=2E\n=46rom me\nFromage\n"},
      {"no line feed", "no line feed\n"},
      {"\n\n", "\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(quotedPrintable(c.text), c.encoded) << c.text;
  // The first line becomes 200 codes of three characters, 25 to a line over 8 lines. The second
  // fills 4 lines of 75.
  std::string encoded = quotedPrintable(std::string(200, '\xE9') + "\n" + std::string(300, 'x'));
  for (std::size_t start = 0, end; start < encoded.size(); start = end + 1) {
    end = encoded.find('\n', start);
    EXPECT_LE(end - start, 76u);
    // A soft break never cuts an =XX.
    std::string_view line(encoded.data() + start, end - start);
    // With the soft break's "=" removed, a line of codes must be a multiple of 3 long, such as 75.
    // A line of x has no codes, and the divisor 1 lets it pass.
    if (line.ends_with('=')) line.remove_suffix(1);
    EXPECT_EQ(line.size() % (line.starts_with('x') ? 1 : 3), 0u) << line;
  }
}

TEST(MailTest, MailTextHeaders) {
  // The values follow the order of Mail's fields, so moving a field there means moving it here.
  Mail mail{"vrel@example.org",
            {"a@example.org", "b@example.org"},
            1799100000,
            "<m.1@example.org>",
            "<bug-4@example.org>",
            "[vrel] bug 4:",
            "T\xC3\xADtulo",
            "body\n"};
  // The subject's stored text is 7 bytes, two full groups and one byte over, hence the "==" at its
  // end.
  EXPECT_EQ(mailText(mail),
            "Date: Mon, 04 Jan 2027 22:00:00 +0000\n"
            "From: vrel@example.org\n"
            "To: a@example.org,\n b@example.org\n"
            "Subject: [vrel] bug 4:\n =?UTF-8?B?VMOtdHVsbw==?=\n"
            "Message-ID: <m.1@example.org>\n"
            "In-Reply-To: <bug-4@example.org>\n"
            "References: <bug-4@example.org>\n"
            "MIME-Version: 1.0\n"
            "Content-Type: text/plain; charset=UTF-8\n"
            "Content-Transfer-Encoding: quoted-printable\n"
            "Auto-Submitted: auto-generated\n"
            "\n"
            "body\n");
}

TEST(NotifyMarkTest, ReadBackAsWrittenAndRefusedOtherwise) {
  NotifyMark mark;
  mark.heldMailed = 1799100000;
  mark.held = {"1799000000-12-0", "1799000001-12-1"};
  mark.bugs[3] = {7, 1799100001, {11, 12, 1799100000123456789}};
  // An entry of zeros must survive the round trip too. Bug 3 is expected before bug 12, by number;
  // sorted as text they would change places.
  mark.bugs[12] = {0, 0, {1, 0, 0}};
  std::string text = notifyMarkText(mark);
  EXPECT_EQ(text,
            "vrel-notify 1\nheld-mailed 1799100000\nheld 1799000000-12-0\nheld 1799000001-12-1\n"
            "bug 3 7 1799100001 11 12 1799100000123456789\nbug 12 0 0 1 0 0\n");
  std::string error;
  EXPECT_EQ(parseNotifyMark(text, error), mark);
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The cases cover a wrong version, missing or unfinished lines, a bad number or id, a bug named
  // twice, bug 0, one number too few and an empty line. Line numbers count from 1.
  const Case cases[] = {
      {"vrel-notify 2\nheld-mailed 0\n", "line 1: not a line of notify's mark"},
      {"vrel-notify 1\n", "line 2: missing"},
      {"vrel-notify 1\nheld-mailed 0", "does not end in a line feed"},
      {"vrel-notify 1\nheld-mailed x\n", "line 2: not a line of notify's mark"},
      {"vrel-notify 1\nheld-mailed 0\nheld ../x\n", "line 3: not a line of notify's mark"},
      {"vrel-notify 1\nheld-mailed 0\nbug 1 0 0 0 0 0\nbug 1 0 0 0 0 0\n",
       "line 4: not a line of notify's mark"},
      {"vrel-notify 1\nheld-mailed 0\nbug 0 0 0 0 0 0\n", "line 3: not a line of notify's mark"},
      {"vrel-notify 1\nheld-mailed 0\nbug 1 0 0 0 0\n", "line 3: not a line of notify's mark"},
      {"vrel-notify 1\nheld-mailed 0\n\n", "line 3: not a line of notify's mark"},
  };
  for (const Case& c : cases) {
    // Cleared so that the message of the case before cannot satisfy this one.
    error.clear();
    EXPECT_FALSE(parseNotifyMark(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

}  // namespace
}  // namespace vrel::admin
