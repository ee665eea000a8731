// SPDX-License-Identifier: MIT
// The recent bug list: summaries and comment counts, read in blocks.
#include "recentfeed/recentfeed.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "common/conditional.h"
#include "common/httpdate.h"
#include "common/io.h"
#include "common/number.h"
#include "common/request.h"
#include "store/identity.h"
#include "store/paths.h"
#include "store/scan.h"
#include "store/settings.h"
#include "store/stamp.h"
#include "store/store.h"

namespace vrel::recentfeed {
namespace {

// One block of a bug file; 128 KiB keeps the reads few and the block in the processor's cache.
alignas(64) std::array<char, 128 * 1024> block;

constexpr std::string_view kBeforeKey = "before=";

// Where the summary ends in a bug file's header: its length, and the line feeds of the file
// that come before that end (the fifth's included), when it ends inside the header at all.
struct SummaryEnd {
  std::size_t length = 0;
  std::optional<std::uint64_t> lineFeedsBefore;
};

SummaryEnd summaryEnd(std::string_view header) {
  std::uint64_t lineFeeds = 0;
  for (std::size_t at = 0; at < header.size(); ++at) {
    if (header[at] == '\0') return {at, lineFeeds};
    if (header[at] == '\n' && ++lineFeeds == store::kSummaryLines) return {at, lineFeeds};
  }
  return {header.size(), std::nullopt};
}

}  // namespace

std::uint32_t commentCount(std::uint64_t lineFeeds) {
  if (lineFeeds == 0) return 0;
  return (static_cast<std::uint32_t>(lineFeeds) - 1u) >> 2;
}

Request parseRequest(std::string_view query) {
  Request request;
  if (query.starts_with(kBeforeKey))
    request.before = parsePositive(query.substr(kBeforeKey.size()));
  return request;
}

Request readRequest() {
  CgiRequest cgi = readCgiRequest();
  Request request = parseRequest(cgi.form.form);
  request.conditions = conditionsOf(cgi);
  return request;
}

bool printbug(int fd, Output& out) {
  // The summary is held back until the file has been read through, so that a read error gives
  // the error line alone rather than a cut summary with a wrong count. A regular file's read
  // returns less than a block only at the file's end, so such a read is the last one: a file
  // smaller than a block takes one read, not a second one that returns 0.
  store::BugScan scan(store::ScanDepth::kCount);
  if (!store::scanFile(fd, 0, scan, block, true)) return false;
  scan.finish();
  SummaryEnd end = summaryEnd(scan.header());
  std::uint64_t lineFeeds = end.lineFeedsBefore ? scan.lineFeeds() - *end.lineFeedsBefore : 0;
  out.put(std::string_view(scan.header()).substr(0, end.length));
  out.put('\n');
  out.put(decimal(std::uint64_t{commentCount(lineFeeds)}));
  out.put('\n');
  return true;
}

namespace {

// The highest id that a list for request starts at: bugs/lastbug's, or the one below before.
std::int64_t topOf(const Request& request, std::int64_t highest) {
  if (request.before && *request.before - 1 < highest) return *request.before - 1;
  return highest;
}

// Prints the groups of the bugs from highest down, at most store::kListLength of them.
void listBugs(std::int64_t highest, Output& out) {
  std::int64_t lower = highest - store::kListLength;
  const store::LeftPlans plans = store::LeftPlans::look(store::kRelDir);
  const std::string bugs = store::Paths(store::kRelDir).bugsFolder();
  std::string path;
  for (std::int64_t id = highest; id > lower && id > 0; --id) {
    std::string idText = decimal(id);
    path.assign(bugs);
    path += idText;
    int bug = store::openBugForReaders(store::kRelDir, idText, plans);
    bool printed = bug >= 0 && printbug(bug, out);
    if (bug >= 0) ::close(bug);
    if (!printed) {
      out.put(kOpenError);
      out.put(path);
      out.put(kOpenErrorEnd);
      continue;
    }
    out.put(idText);
    out.put('\n');
  }
}

// The list for a cache in front: validators made of bugs/lastbug and the files listed, and 304
// for a request that holds them, before any bug file is read.
int serveCached(const Request& request, std::int64_t maxAge, Output& out) {
  std::optional<store::FileStamp> lastStamp =
      store::stampAt(store::Paths(store::kRelDir).lastBug());
  store::HighestId last = store::readHighestId(store::Paths(store::kRelDir).lastBug());
  if (!last.opened) {
    out.put(statusResponse("", {{"Cache-Control", std::string(kNoStore)}}, kHtmlType,
                           store::kNoLastBug));
    out.flush();
    return 1;
  }
  std::int64_t highest = topOf(request, last.id.value_or(0));
  std::string material = decimal(last.id.value_or(0)) + ";";
  std::int64_t modified = 0;
  if (lastStamp) {
    store::addStamp(material, *lastStamp);
    modified = store::modifiedSeconds(*lastStamp);
  }
  for (std::int64_t id = highest; id > highest - store::kListLength && id > 0; --id) {
    std::optional<store::FileStamp> stamp = store::stampAt(store::bugPath(id));
    if (!stamp) {
      material += "-;";
      continue;
    }
    store::addStamp(material, *stamp);
    modified = std::max(modified, store::modifiedSeconds(*stamp));
  }
  const Validators validators{store::strongEtag(material), modified};
  std::string list;
  if (!requestHolds(request.conditions, validators) && highest > 0) {
    Output gathered(list);
    listBugs(highest, gathered);
  }
  ConditionalHead head =
      conditionalHead(request.conditions, validators, {maxAge, kHtmlType, list.size()});
  out.put(head.header);
  out.put(list);
  return out.flush() ? 0 : 1;
}

}  // namespace

int serve(const Request& request, Output& out, int err) {
  store::LoadedSettings settings = store::loadSettings(store::Paths(store::kRelDir).settings());
  for (const std::string& error : settings.errors) logLine(err, "recentfeed", error);
  if (settings.settings.cacheMaxAge)
    return serveCached(request, *settings.settings.cacheMaxAge, out);

  out.put(kCgiHeader);
  store::HighestId last = store::readHighestId(store::Paths(store::kRelDir).lastBug());
  if (!last.opened) {
    out.put(store::kNoLastBug);
    out.flush();
    return 1;
  }
  std::int64_t highest = topOf(request, last.id.value_or(0));
  if (highest <= 0) return out.flush() ? 0 : 1;
  listBugs(highest, out);
  return out.flush() ? 0 : 1;
}

}  // namespace vrel::recentfeed
