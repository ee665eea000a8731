// SPDX-License-Identifier: MIT
// newticket: CGI program that files a visitor's bug once its captcha answer checks out, then
// redirects to the bug's page.
#include <new>

#include "common/cgi.h"
#include "common/decode.h"
#include "newticket/newticket.h"

int main() {
  vrel::ignoreFileSizeSignal();
  try {
    return vrel::newticket::file(vrel::newticket::readRequest(0), 1, 2);
  } catch (const std::bad_alloc&) {
    vrel::allocationFailed();
  }
}
