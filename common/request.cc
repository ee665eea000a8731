// SPDX-License-Identifier: MIT
// The request read once.
#include "common/request.h"

#include <ctime>

namespace vrel {
namespace {

CgiRequest startedRequest() {
  CgiRequest request;
  request.env = cgiEnvironment();
  // Taken before any body is read, so a slow upload does not shift the request's time.
  request.now = static_cast<std::int64_t>(std::time(nullptr));
  return request;
}

}  // namespace

CgiRequest readCgiRequest() {
  CgiRequest request = startedRequest();
  // Only the text is set here; the form's kind keeps its default, even for a POST.
  request.form.form = request.env.query.value_or("");
  return request;
}

CgiRequest readCgiRequest(int in, std::size_t bodyLimit) {
  CgiRequest request = startedRequest();
  request.form = readForm(request.env, in, bodyLimit);
  return request;
}

Conditions conditionsOf(const CgiRequest& request) {
  // The values go by position, so their order must follow that of Conditions.
  return {request.env.ifNoneMatch, request.env.ifModifiedSince, request.now};
}

}  // namespace vrel
