// SPDX-License-Identifier: MIT
// The floor of the web-server benchmarks: a CGI program that answers with the CGI header alone,
// linked like the real CGI programs.
#include "common/cgi.h"

int main() { return vrel::writeAll(1, vrel::kCgiHeader) ? 0 : 1; }
