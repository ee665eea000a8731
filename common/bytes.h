// SPDX-License-Identifier: MIT
// Block routines over raw bytes that the bug readers run on whole file blocks.
#ifndef VREL_COMMON_BYTES_H_
#define VREL_COMMON_BYTES_H_

#include <cstddef>
#include <cstdint>

namespace vrel {

// Returns the number of line feeds (byte 10) in the n bytes at data. Uses the widest vector
// instructions that the processor offers; any n, including 0, and any alignment is fine.
std::uint64_t countLineFeeds(const char* data, std::size_t n);

}  // namespace vrel

#endif  // VREL_COMMON_BYTES_H_
