// SPDX-License-Identifier: MIT
// recentfeed: CGI program that lists the newest bugs. It reads nothing from the request.
#include "common/cgi.h"
#include "recentfeed/recentfeed.h"

int main() {
  vrel::Output out(1);
  int status = vrel::recentfeed::serve(out);
  out.flush();
  return status;
}
