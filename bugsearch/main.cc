// SPDX-License-Identifier: MIT
// bugsearch: CGI program that answers the bugs holding every word of a search, in the list's
// format.
#include <new>

#include "bugsearch/bugsearch.h"
#include "common/decode.h"
#include "common/request.h"

int main() {
  try {
    vrel::CgiRequest request = vrel::readCgiRequest();
    return vrel::bugsearch::serve(request.env, request.now, 1, 2);
  } catch (const std::bad_alloc&) {
    vrel::allocationFailed();
  }
}
