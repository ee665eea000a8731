// SPDX-License-Identifier: MIT
// puzzlevoice: CGI program that speaks a captcha's words, ?n=<number>.
#include "common/cgi.h"
#include "puzzlevoice/puzzlevoice.h"

int main() {
  vrel::ignoreFileSizeSignal();
  return vrel::puzzlevoice::serve(vrel::puzzlevoice::readRequest(), 1);
}
