// SPDX-License-Identifier: MIT
// atomfeed: CGI program that sends the Atom feed of the newest bugs, or of one bug's comments.
#include <cstdint>
#include <ctime>
#include <string>

#include "atomfeed/atomfeed.h"
#include "common/cgi.h"
#include "common/form.h"

int main() {
  vrel::ignoreFileSizeSignal();
  vrel::CgiEnvironment env = vrel::cgiEnvironment();
  vrel::atomfeed::Response response = vrel::atomfeed::serve(vrel::atomfeed::parseRequest(
      env.query.value_or(""), env, static_cast<std::int64_t>(std::time(nullptr))));
  for (const std::string& problem : response.problems) {
    vrel::writeAll(2, "atomfeed: " + problem + "\n");
  }
  if (!vrel::writeAll(1, response.bytes)) return 1;
  return response.status;
}
