// SPDX-License-Identifier: MIT
// ticketpage: CGI program that sends one bug file, named by "id=" in the query string.
#include "common/cgi.h"
#include "ticketpage/ticketpage.h"

int main() {
  vrel::ignoreFileSizeSignal();
  return vrel::ticketpage::serve(vrel::ticketpage::readRequest(), 1, 2);
}
