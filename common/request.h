// SPDX-License-Identifier: MIT
// The request of a CGI program, read once at its start: the CGI variables it uses, the time it
// came in, and its form, from the query string or, for a program that takes a body, from a
// POST's body within the program's limit (common/form.h: readForm). Every program reads its
// request here and only here.
#ifndef VREL_COMMON_REQUEST_H_
#define VREL_COMMON_REQUEST_H_

#include <cstddef>
#include <cstdint>

#include "common/conditional.h"
#include "common/form.h"

namespace vrel {

struct CgiRequest {
  CgiEnvironment env;
  FormRequest form;
  std::int64_t now = 0;  // seconds since 1970
};

// Returns this process's request for a program that takes no body: its form is QUERY_STRING
// (empty when unset) whatever the method, and standard input is never read.
CgiRequest readCgiRequest();

// Returns this process's request for a program that takes a form body of at most bodyLimit
// bytes, read from in as readForm reads it.
CgiRequest readCgiRequest(int in, std::size_t bodyLimit);

// Returns the validators that the request sent and when it came in.
Conditions conditionsOf(const CgiRequest& request);

}  // namespace vrel

#endif  // VREL_COMMON_REQUEST_H_
