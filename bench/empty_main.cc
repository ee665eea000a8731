// SPDX-License-Identifier: MIT
// The floor of the whole-process benchmarks: a C++ program that does nothing, linked like the CGI
// programs.
int main() { return 0; }
