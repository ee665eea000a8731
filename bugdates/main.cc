// SPDX-License-Identifier: MIT
// bugdates: CGI program that answers when a bug's comments were stored, or the last activity
// of the bugs a list shows.
#include <new>

#include "bugdates/bugdates.h"
#include "common/cgi.h"
#include "common/decode.h"
#include "common/request.h"

int main() {
  vrel::ignoreFileSizeSignal();
  try {
    return vrel::bugdates::serve(vrel::readCgiRequest(), 1, 2);
  } catch (const std::bad_alloc&) {
    vrel::allocationFailed();
  }
}
