// SPDX-License-Identifier: MIT
// puzzlemint: CGI program that makes a fresh captcha. It reads nothing from the request.
#include <optional>

#include "puzzlemint/puzzlemint.h"

int main() {
  std::optional<vrel::puzzlemint::Request> request = vrel::puzzlemint::readRequest();
  return request ? vrel::puzzlemint::serve(*request, 1) : vrel::puzzlemint::refuse(1);
}
