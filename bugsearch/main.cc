// SPDX-License-Identifier: MIT
// bugsearch: CGI program that answers the bugs holding every word of a search, in the list's
// format.
#include <ctime>
#include <new>

#include "bugsearch/bugsearch.h"
#include "common/decode.h"

int main() {
  try {
    return vrel::bugsearch::serve(vrel::cgiEnvironment(),
                                  static_cast<std::int64_t>(std::time(nullptr)), 1, 2);
  } catch (const std::bad_alloc&) {
    vrel::allocationFailed();
  }
}
