// SPDX-License-Identifier: MIT
// puzzlevoice: CGI program that speaks a captcha's words, ?n=<number>.
#include "puzzlevoice/puzzlevoice.h"

int main() { return vrel::puzzlevoice::serve(vrel::puzzlevoice::readRequest(), 1); }
