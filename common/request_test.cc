// SPDX-License-Identifier: MIT
// Tests of the request read once: which form a program gets by the way it reads, and the
// conditions of a conditional request.
#include "common/request.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "gtest/gtest.h"

namespace vrel {
namespace {

// Sets the CGI variables of one request for the test's lifetime.
class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) ::unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) ::unsetenv(name);
  }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }
  // A pipe holding body, its writing end closed: what a web server hands a POST over.
  static int bodyOf(const std::string& body) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], body.data(), body.size()), static_cast<ssize_t>(body.size()));
    ::close(fds[1]);
    return fds[0];
  }
  static constexpr const char* kNames[] = {"REQUEST_METHOD",     "CONTENT_TYPE",
                                           "CONTENT_LENGTH",     "QUERY_STRING",
                                           "HTTP_IF_NONE_MATCH", "HTTP_IF_MODIFIED_SINCE"};
};

TEST_F(RequestTest, AProgramWithoutABodyTakesTheQueryAndNeverReadsIn) {
  set("REQUEST_METHOD", "POST");
  set("CONTENT_TYPE", "application/x-www-form-urlencoded");
  set("CONTENT_LENGTH", "5");
  set("QUERY_STRING", "id=3");
  int in = bodyOf("a=b&c");
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  CgiRequest request = readCgiRequest();
  EXPECT_EQ(request.form.kind, FormRequest::Kind::kForm);
  EXPECT_EQ(request.form.form, "id=3");
  EXPECT_GE(request.now, before);
  EXPECT_LE(request.now, static_cast<std::int64_t>(std::time(nullptr)));
  // A program that takes a body reads it from the same request, within its limit.
  EXPECT_EQ(readCgiRequest(in, 8).form.form, "a=b&c");
  ::close(in);
  in = bodyOf("a=b&c");
  EXPECT_EQ(readCgiRequest(in, 4).form.kind, FormRequest::Kind::kOverLimit);
  ::close(in);
  ::unsetenv("QUERY_STRING");
  EXPECT_EQ(readCgiRequest().form.form, "");
}

TEST_F(RequestTest, ConditionsAreTheValidatorsSentAndTheTime) {
  set("HTTP_IF_NONE_MATCH", "\"abc\"");
  CgiRequest request = readCgiRequest();
  Conditions conditions = conditionsOf(request);
  EXPECT_EQ(conditions.ifNoneMatch, "\"abc\"");
  EXPECT_EQ(conditions.ifModifiedSince, std::nullopt);
  EXPECT_EQ(conditions.now, request.now);
}

}  // namespace
}  // namespace vrel
