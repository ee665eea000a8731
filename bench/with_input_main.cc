// SPDX-License-Identifier: MIT
// bench-with-input FILE PROGRAM [ARGS...]: runs PROGRAM with FILE as its standard input, without
// a shell, for timings of a program that reads a request body. Floors run through it too, so
// that both sides of a ratio pay its one extra exec.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (in < 0 || ::dup2(in, 0) != 0) return 1;
  ::execv(argv[2], argv + 2);
  return 127;
}
