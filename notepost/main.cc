// SPDX-License-Identifier: MIT
// notepost: CGI program that stores a visitor's comment on a bug once its captcha answer checks
// out, then redirects to the bug's page.
#include <new>

#include "common/cgi.h"
#include "common/decode.h"
#include "notepost/notepost.h"

int main() {
  vrel::ignoreFileSizeSignal();
  try {
    return vrel::notepost::post(vrel::notepost::readRequest(0), 1, 2);
  } catch (const std::bad_alloc&) {
    vrel::allocationFailed();
  }
}
