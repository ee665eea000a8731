// SPDX-License-Identifier: MIT
// Tests of the request reading of the programs that take forms.
#include "common/form.h"

#include <unistd.h>

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

// A pipe holding bytes, its write end closed; returns the read end.
int pipeWith(const std::string& bytes) {
  // All of bytes is written before anything reads, so the text has to fit in the pipe's buffer or
  // write would block for good. The longest input used here, 16390 bytes, fits the 64 KiB that
  // Linux gives a pipe by default.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  // With the last write end closed, a reader that has drained the pipe gets end of file. Left
  // open, the case that declares 10 bytes and sends 6 would wait forever, and so would the read of
  // the leftover when nothing is left.
  close(fds[1]);
  return fds[0];
}

// Each case sends its input through a pipe of its own and checks three results: the kind, the form
// text, and what is still in the pipe afterwards. The leftover is what proves how many bytes
// readForm took, which the returned request alone cannot show.
TEST(FormTest, ReadForm) {
  using Kind = FormRequest::Kind;
  // Spelled out instead of taken from kFormType, so a changed constant makes these cases fail.
  const std::string form = "application/x-www-form-urlencoded";
  // The four variables that decide how a form is read.
  struct Variables {
    // Optional keeps an unset variable apart from an empty one; for the length of a POST the cases
    // expect both to mean no body.
    std::optional<std::string> method, contentType, contentLength, query;
  };
  struct Case {
    Variables env;
    std::string input;
    // The length is judged before the content type: text/plain with 8193 is kOverLimit, while
    // multipart/form-data with 3 is kForm with an empty form.
    Kind kind;
    // Empty for every kind but kForm. The incomplete case had received "name=b", yet expects none
    // of it to be handed on.
    std::string text;
    // Worked from the input: 8200 bytes with 8195 declared leave 5, as the declared length is the
    // bound; 16390 bytes with a huge length leave 6, as kDiscardLimit, 16384, is the bound.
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
    // The limit of 8192 is itself allowed: the case of length 8192 is read whole, and 8193 is the
    // first length refused.
    FormRequest request = readForm(env, in, 8192);
    // One byte more than the input keeps the buffer from being empty when the input is, and leaves
    // room for whatever readForm did not take.
    std::string rest(c.input.size() + 1, '\0');
    // One read is enough, because everything was written before and the write end is closed. At
    // end of file it returns 0, which the next line turns into an empty rest.
    ssize_t n = read(in, rest.data(), rest.size());
    rest.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    close(in);
    std::string shown = c.env.method.value_or("(unset)") + " " +
                        c.env.contentType.value_or("(unset)") + " " +
                        c.env.contentLength.value_or("(unset)");
    EXPECT_EQ(request.kind, c.kind) << shown;
    EXPECT_EQ(request.form, c.text) << shown;
    EXPECT_EQ(rest, c.rest) << shown;
  }
}

TEST(FormTest, FormValueTakesTheFirstPartWithTheKey) {
  // The views point at string literals, which outlive the loop, so nothing here needs to own its
  // text.
  struct Case {
    std::string_view form;
    std::string_view key;
    // An empty value and no value are different results: "title=" holds the field with nothing in
    // it, while "titles=a" does not hold it, since the key's "=" has to follow the name directly.
    // "subtitle=a" shows that the key must stand at the start of a part, and "a+b" comes back with
    // its plus undecoded.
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

// The second origin a request may name: the address it came to, from Host and its scheme.
TEST(FormTest, RequestUrl) {
  // The host goes into the address in the letter case it was sent in, "Vrel.Test" staying as it
  // is, because sameOrigin ignores case later. HTTPS is matched in any case too, and "off" or an
  // empty value means http.
  struct Case {
    std::optional<std::string> host, https, proto;
    bool viaProxy;
    // Unset means that no address may be built. A Host with a path, a user part, a space, an empty
    // or six-digit port, or an IPv6 address without brackets ends here rather than in a trimmed
    // address.
    std::optional<std::string> url;
  } cases[] = {
      {"vrel.test:8080", std::nullopt, std::nullopt, false, "http://vrel.test:8080/"},
      {"Vrel.Test", "on", std::nullopt, false, "https://Vrel.Test/"},
      {"vrel.test", "ON", std::nullopt, false, "https://vrel.test/"},
      {"vrel.test", "off", std::nullopt, false, "http://vrel.test/"},
      {"vrel.test", "", std::nullopt, false, "http://vrel.test/"},
      {"[::1]:8080", std::nullopt, std::nullopt, false, "http://[::1]:8080/"},
      {"[2001:DB8::1]", "on", std::nullopt, false, "https://[2001:DB8::1]/"},
      {"127.0.0.2:80", std::nullopt, std::nullopt, false, "http://127.0.0.2:80/"},
      {"my_host.local", std::nullopt, std::nullopt, false, "http://my_host.local/"},
      // A proxy's X-Forwarded-Proto, its own (last) entry, wins over HTTPS; anyone else's is
      // ignored.
      {"vrel.test", std::nullopt, "https", true, "https://vrel.test/"},
      {"vrel.test", "on", "http", true, "http://vrel.test/"},
      {"vrel.test", std::nullopt, " HTTPS ", true, "https://vrel.test/"},
      {"vrel.test", std::nullopt, "http, https", true, "https://vrel.test/"},
      {"vrel.test", "on", std::nullopt, true, "https://vrel.test/"},
      {"vrel.test", std::nullopt, "https", false, "http://vrel.test/"},
      {"vrel.test", std::nullopt, "ftp", true, std::nullopt},
      {"vrel.test", std::nullopt, "", true, std::nullopt},
      // No Host, or none that names a host alone, gives no address.
      {std::nullopt, "on", std::nullopt, false, std::nullopt},
      {"", std::nullopt, std::nullopt, false, std::nullopt},
      {":8080", std::nullopt, std::nullopt, false, std::nullopt},
      {"vrel.test:", std::nullopt, std::nullopt, false, std::nullopt},
      {"vrel.test:123456", std::nullopt, std::nullopt, false, std::nullopt},
      {"vrel.test:80a", std::nullopt, std::nullopt, false, std::nullopt},
      {"vrel.test:80:81", std::nullopt, std::nullopt, false, std::nullopt},
      {"evil.example/vrel.test", std::nullopt, std::nullopt, false, std::nullopt},
      {"user@vrel.test", std::nullopt, std::nullopt, false, std::nullopt},
      {"vrel.test ", std::nullopt, std::nullopt, false, std::nullopt},
      {"[::1", std::nullopt, std::nullopt, false, std::nullopt},
      {"[]:80", std::nullopt, std::nullopt, false, std::nullopt},
      {"[::1]x", std::nullopt, std::nullopt, false, std::nullopt},
      {"[::1]:", std::nullopt, std::nullopt, false, std::nullopt},
      {"[fe80::1%25eth0]", std::nullopt, std::nullopt, false, std::nullopt},
      {"::1", std::nullopt, std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new environment for each case, so the variables not set below stay unset and no value
    // carries over from the case before.
    CgiEnvironment env;
    env.host = c.host;
    env.https = c.https;
    env.forwardedProto = c.proto;
    // Comparing optionals also tells no address from an empty one. The message adds the proxy flag
    // because the same Host and X-Forwarded-Proto give https with it and http without it.
    EXPECT_EQ(requestUrl(env, c.viaProxy), c.url)
        << c.host.value_or("-") << " " << c.proto.value_or("-") << " " << c.viaProxy;
  }
}

// An Origin is accepted when it names site.url or the address the request came to.
TEST(FormTest, OriginAccepted) {
  // Stays the same for all cases, so only the Origin and the address the request came to vary.
  const std::string site = "http://127.0.0.1:8080/";
  struct Case {
    std::string origin;
    std::optional<std::string> ownUrl;
    bool accepted;
  } cases[] = {
      {"http://127.0.0.1:8080", std::nullopt, true},
      {"http://127.0.0.1:8080", "http://vrel.test/", true},
      {"http://vrel.test", "http://vrel.test/", true},
      {"http://VREL.test:80", "http://vrel.test/", true},
      {"https://vrel.test", "https://Vrel.Test:443/", true},
      {"http://[::1]:8081", "http://[::1]:8081/", true},
      {"http://vrel.test:8081", "http://vrel.test:8080/", false},
      {"https://vrel.test", "http://vrel.test/", false},
      {"http://evil.example", "http://vrel.test/", false},
      {"http://vrel.test", std::nullopt, false},
      {"null", "http://vrel.test/", false},
  };
  for (const Case& c : cases) {
    // The first two cases name site.url, with and without an own address, to show that either
    // match suffices and that a differing own address does not spoil it.
    EXPECT_EQ(originAccepted(c.origin, site, c.ownUrl), c.accepted)
        << c.origin << " " << c.ownUrl.value_or("-");
  }
}

}  // namespace
}  // namespace vrel
