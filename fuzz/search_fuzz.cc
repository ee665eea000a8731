// SPDX-License-Identifier: MIT
// Fuzz target: bugsearch's query string and its scan of a bug file. The input up to its first
// zero byte is the query, as the environment would hand it over; what follows is a bug file.
// The query is checked against what its documentation says it gives, and the scan of the file
// must come out the same whatever the size of the buffer it is read in.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bugsearch/bugsearch.h"
#include "common/fold.h"
#include "fuzz/require.h"

namespace {

using vrel::fuzz::require;
namespace search = vrel::bugsearch;

bool isWhite(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v';
}

void checkQuery(std::string_view text, const search::ParsedQuery& parsed) {
  require(parsed.query.has_value() == parsed.refusal.empty(), "a query or a refusal");
  if (text.size() > search::kMostQueryBytes)
    require(parsed.refusal == search::kQueryTooLong, "a long query is refused as too long");
  if (!parsed.query) return;
  const search::Query& query = *parsed.query;
  require(query.words.size() <= search::kMostWords, "at most kMostWords words");
  for (const std::u32string& word : query.words) {
    require(!word.empty(), "no empty word");
    for (char32_t c : word)
      require(!isWhite(c) && vrel::searchFold(c) == c && c <= 0x10FFFF,
              "words are folded characters without white space");
  }
  require(!query.status || !query.status->empty(), "a status filter is not empty");
  require(!query.component || !query.component->empty(), "a component filter is not empty");
  require(!query.before || *query.before >= 1, "before is a bug id");
}

search::BugScan scanWith(const search::Query& query, int fd, std::size_t buffer) {
  ::lseek(fd, 0, SEEK_SET);
  search::Scanner scanner(query, buffer);
  return scanner.scan(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view text = input.substr(0, nul);
  search::ParsedQuery parsed = search::parseQuery(text);
  checkQuery(text, parsed);
  if (!parsed.query || nul == std::string_view::npos) return 0;

  std::string_view bug = input.substr(nul + 1);
  int fd = ::memfd_create("bug", MFD_CLOEXEC);
  require(fd >= 0, "the bug file is made");
  require(::write(fd, bug.data(), bug.size()) == static_cast<ssize_t>(bug.size()),
          "the bug file is written");
  search::BugScan whole = scanWith(*parsed.query, fd, search::kBufferBytes);
  for (std::size_t buffer : {std::size_t{64}, std::size_t{65}, std::size_t{200}}) {
    search::BugScan cut = scanWith(*parsed.query, fd, buffer);
    require(!cut.readFailed && cut.found == whole.found, "the match does not depend on the buffer");
    if (whole.found)
      require(cut.summary == whole.summary && cut.comments == whole.comments,
              "the group does not depend on the buffer");
  }
  ::close(fd);
  return 0;
}
