// SPDX-License-Identifier: MIT
// bugpage: CGI program that answers the bug page and the bug list as whole documents.
#include "bugpage/bugpage.h"
#include "common/cgi.h"
#include "common/request.h"

int main() {
  vrel::ignoreFileSizeSignal();
  return vrel::bugpage::serve(vrel::readCgiRequest(), 1, 2);
}
