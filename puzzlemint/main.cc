// SPDX-License-Identifier: MIT
// puzzlemint: CGI program that makes a fresh captcha. It reads nothing from the request but
// the client's address.
#include <csignal>
#include <optional>

#include "common/cgi.h"
#include "puzzlemint/puzzlemint.h"

int main() {
  vrel::ignoreFileSizeSignal();
  // A web server may hand on an ignored SIGCHLD, which would hide how convert ended.
  std::signal(SIGCHLD, SIG_DFL);
  std::optional<vrel::puzzlemint::Request> request = vrel::puzzlemint::readRequest();
  return request ? vrel::puzzlemint::serve(*request, 1, 2) : vrel::puzzlemint::refuse(1);
}
