// SPDX-License-Identifier: MIT
// CGI response plumbing shared by the programs: the header that every page response begins
// with, whole writes to a file descriptor, and a buffered output stream.
#ifndef VREL_COMMON_CGI_H_
#define VREL_COMMON_CGI_H_

#include <array>
#include <cstddef>
#include <string_view>

namespace vrel {

// The CGI header: the content type line, a carriage return, a line feed, and the empty line
// that ends the headers.
inline constexpr std::string_view kCgiHeader = "Content-Type:text/html;charset=iso-8859-1\r\n\n";

// Writes the CGI header and text to out in one write, the form of every refusal of the core
// programs. Returns 1, the exit status of a refused request; a failed write changes nothing.
int refuse(int out, std::string_view text);

// Writes every byte of data to fd, going on after short writes and interrupted calls.
// Returns false if a write fails; how much of data was written is then unknown.
bool writeAll(int fd, std::string_view data);

// Buffered output to a file descriptor that the caller keeps open. Small pieces are gathered in
// a 64 KiB buffer; a piece at least as large as the buffer goes out directly. Write errors are
// remembered, and later output is dropped once one has happened.
class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { flush(); }

  void put(std::string_view bytes);
  void put(char byte);

  // Writes out what is buffered. Returns false if any write so far has failed.
  bool flush();

  // Returns false if any write so far has failed.
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = true;
  std::size_t used_ = 0;
  std::array<char, 64 * 1024> buffer_;
};

}  // namespace vrel

#endif  // VREL_COMMON_CGI_H_
