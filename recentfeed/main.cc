// SPDX-License-Identifier: MIT
// recentfeed: CGI program that lists the newest bugs, or those below "before=N".
#include "common/cgi.h"
#include "recentfeed/recentfeed.h"

int main() {
  vrel::ignoreFileSizeSignal();
  vrel::Output out(1);
  return vrel::recentfeed::serve(vrel::recentfeed::readRequest(), out, 2);
}
