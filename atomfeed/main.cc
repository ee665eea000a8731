// SPDX-License-Identifier: MIT
// atomfeed: CGI program that sends the Atom feed of the newest bugs, or of one bug's comments.
#include <string>

#include "atomfeed/atomfeed.h"
#include "common/cgi.h"
#include "common/request.h"

int main() {
  vrel::ignoreFileSizeSignal();
  vrel::CgiRequest request = vrel::readCgiRequest();
  vrel::atomfeed::Response response = vrel::atomfeed::serve(
      vrel::atomfeed::parseRequest(request.form.form, vrel::conditionsOf(request)));
  for (const std::string& problem : response.problems) {
    vrel::writeAll(2, "atomfeed: " + problem + "\n");
  }
  if (!vrel::writeAll(1, response.bytes)) return 1;
  return response.status;
}
