// SPDX-License-Identifier: MIT
// digestprobe: console program that runs the user-id digest on texts fixed in it and prints what
// it computes. Built twice: with VREL_PROBE_TRACE as digestprobe-trace, which prints every
// mixing step of one digest, and with VREL_PROBE_COMPARE as digestprobe-compare, which prints the
// digests of two texts one letter apart. Arguments are ignored; output goes to standard output
// byte for byte.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "common/cgi.h"
#include "digestprobe/variants.h"

#if defined(VREL_PROBE_TRACE) == defined(VREL_PROBE_COMPARE)
#error "Build the digest probe with exactly one of VREL_PROBE_TRACE and VREL_PROBE_COMPARE"
#endif

int main() {
  vrel::ignoreFileSizeSignal();
  vrel::Output out(1);
#if defined(VREL_PROBE_TRACE)
  // Writable: the trace changes the text while it reads it.
  std::array<char, 5> text = {'T', 'e', 's', 't', '\0'};
  out.put("Original:");
  out.put(std::string_view(text.data(), 4));
  out.put('\n');
  std::string digest = vrel::digestprobe::traceDigest(std::span(text.data(), 4), out);
  out.put(digest);
  out.put('\n');
#else
  vrel::digestprobe::compareDigest("This+is+a+test", out);
  vrel::digestprobe::compareDigest("This+is+a+tost", out);
#endif
  return out.flush() ? 0 : 1;
}
