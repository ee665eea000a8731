// SPDX-License-Identifier: MIT
// Tests of the request reading of the programs that take forms.
#include "common/form.h"

#include <unistd.h>

#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

// A pipe holding bytes, its write end closed; returns the read end.
int pipeWith(const std::string& bytes) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // The whole input is written before anything reads, so it has to fit in the pipe's buffer; a
  // larger one would block here and hang the test. The longest input below is 16390 bytes.
  if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  // With the last write end closed, a reader gets end of input once the bytes run out. Otherwise
  // the cases that declare more than they send would wait forever inside readForm.
  close(fds[1]);
  return fds[0];
}

// The cases follow the order of readForm's checks: method, then length, then content type, then
// the body itself. That is why "text/plain" with length 8193 is over the limit, while the same
// kind of request with length 3 is an empty form.
TEST(FormTest, ReadForm) {
  using Kind = FormRequest::Kind;
  // Spelled out instead of taken from kFormType, so a change of that constant makes the cases that
  // expect a body fail.
  const std::string form = "application/x-www-form-urlencoded";
  // The four variables that decide how a form is read.
  struct Variables {
    std::optional<std::string> method, contentType, contentLength, query;
  };
  struct Case {
    Variables env;
    std::string input;
    Kind kind;
    std::string text;
    // This pins how far readForm reads. For the 23-digit length, declaredLength stops adding
    // digits once past 16384 and returns 16385; discard then takes at most 16384 of the 16390
    // bytes, which leaves 6.
    std::string rest;  // input left unread
  } cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt, "name=q"}, "", Kind::kForm, "name=q", ""},
      {{"GET", form, "5", "name=q"}, "body", Kind::kForm, "name=q", "body"},
      {{"GET", std::nullopt, std::nullopt, std::nullopt}, "", Kind::kForm, "", ""},
      {{"POST", form, "6", "name=q"}, "name=b", Kind::kForm, "name=b", ""},
      {{"POST", form, "4", std::nullopt}, "name=b", Kind::kForm, "name", "=b"},
      {{"POST", form + "; charset=UTF-8", "3", ""}, "abc", Kind::kForm, "abc", ""},
      {{"POST", "Application/X-WWW-Form-Urlencoded ;x=y", "3", ""}, "abc", Kind::kForm, "abc", ""},
      {{"POST", form, "0", ""}, "abc", Kind::kForm, "", "abc"},
      {{"POST", form, "", ""}, "abc", Kind::kForm, "", "abc"},
      {{"POST", form, std::nullopt, ""}, "abc", Kind::kForm, "", "abc"},
      {{"POST", form, "8192", ""}, std::string(8192, 'x'), Kind::kForm, std::string(8192, 'x'), ""},
      {{"POST", form, "00008", ""}, "12345678", Kind::kForm, "12345678", ""},
      // Another content type: the body is not read and holds no fields.
      {{"POST", "multipart/form-data; boundary=x", "3", "name=q"}, "abc", Kind::kForm, "", "abc"},
      {{"POST", "application/x-www-form-urlencodedx", "3", ""}, "abc", Kind::kForm, "", "abc"},
      {{"POST", std::nullopt, "3", ""}, "abc", Kind::kForm, "", "abc"},
      // Lengths over the limit: up to 16 KiB of the body is read and dropped, never more than
      // its declared length.
      {{"POST", form, "8193", ""}, "abc", Kind::kOverLimit, "", ""},
      {{"POST", form, "8195", ""}, std::string(8200, 'x'), Kind::kOverLimit, "", "xxxxx"},
      {{"POST", form, "99999999999999999999999", ""},
       std::string(16390, 'x'),
       Kind::kOverLimit,
       "",
       "xxxxxx"},
      {{"POST", "text/plain", "8193", ""}, "abc", Kind::kOverLimit, "", ""},
      // Lengths that are not plain decimal numbers: nothing is read.
      {{"POST", form, "-1", ""}, "abc", Kind::kOverLimit, "", "abc"},
      {{"POST", form, "+3", ""}, "abc", Kind::kOverLimit, "", "abc"},
      {{"POST", form, " 3", ""}, "abc", Kind::kOverLimit, "", "abc"},
      {{"POST", form, "3 ", ""}, "abc", Kind::kOverLimit, "", "abc"},
      {{"POST", form, "0x3", ""}, "abc", Kind::kOverLimit, "", "abc"},
      // The client went away before the whole body came.
      {{"POST", form, "10", ""}, "name=b", Kind::kIncomplete, "", ""},
  };
  for (const Case& c : cases) {
    int in = pipeWith(c.input);
    ASSERT_GE(in, 0);
    CgiEnvironment env;
    env.method = c.env.method;
    env.contentType = c.env.contentType;
    env.contentLength = c.env.contentLength;
    env.query = c.env.query;
    // The limit is inclusive: length 8192 is read as a form and 8193 is refused.
    FormRequest request = readForm(env, in, 8192);
    // One byte more than the input, so the buffer is never empty and the single read below can
    // take whatever readForm left.
    std::string rest(c.input.size() + 1, '\0');
    ssize_t n = read(in, rest.data(), rest.size());
    // End of input (0) and a failed read (-1) both give an empty rest.
    rest.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    close(in);
    std::string shown = c.env.method.value_or("(unset)") + " " +
                        c.env.contentType.value_or("(unset)") + " " +
                        c.env.contentLength.value_or("(unset)");
    EXPECT_EQ(request.kind, c.kind) << shown;
    // An incomplete body leaves no partial text: for length 10 the six bytes of "name=b" are read,
    // then cleared.
    EXPECT_EQ(request.form, c.text) << shown;
    EXPECT_EQ(rest, c.rest) << shown;
  }
}

TEST(FormTest, FormValueTakesTheFirstPartWithTheKey) {
  struct Case {
    std::string_view form;
    std::string_view key;
    // A missing value means that no part has the key, while an empty one means that the key came
    // with nothing after it.
    std::optional<std::string_view> value;
  } cases[] = {
      {"title=a&component=b", "title=", "a"},
      {"component=b&title=a+b&title=c", "title=", "a+b"},
      {"title=", "title=", ""},
      {"subtitle=a&title=b", "title=", "b"},
      {"&&title=x&&", "title=", "x"},
      {"titles=a", "title=", std::nullopt},
      {"", "title=", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(formValue(c.form, c.key), c.value) << c.form;
}

// An answer's Origin against site.url: scheme, host and port decide, the path does not.
TEST(FormTest, SameOrigin) {
  struct Case {
    // The two sides are parsed differently: a slash after the host is cut off in url but makes
    // origin invalid, so the two arguments can't be swapped.
    std::string origin, url;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"https://Bugs.Example.org", "https://bugs.example.org/tracker/", true},
      {"https://bugs.example.org:443", "https://bugs.example.org/", true},
      {"http://bugs.example.org", "http://bugs.example.org:80/", true},
      {"http://[::1]:8080", "http://[::1]:8080/", true},
      {"http://127.0.0.1:08080", "http://127.0.0.1:8080/", true},
      {"null", "http://127.0.0.1:8080/", false},
      {"", "http://127.0.0.1:8080/", false},
      {"https://127.0.0.1:8080", "http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8081", "http://127.0.0.1:8080/", false},
      {"http://127.0.0.1", "http://127.0.0.1:8080/", false},
      {"http://127.0.0.2:8080", "http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/", false},
      {"http://127.0.0.1.evil.example:8080", "http://127.0.0.1:8080/", false},
      {"http://[::1]", "http://[::1]:8080/", false},
      {"http://[::1", "http://[::1]/", false},
      {"ftp://127.0.0.1:8080", "http://127.0.0.1:8080/", false},
      {"http://127.0.0.1:", "http://127.0.0.1:80/", false},
      {"http://:8080", "http://:8080/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameOrigin(c.origin, c.url), c.same) << c.origin;
}

}  // namespace
}  // namespace vrel
