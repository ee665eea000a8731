// SPDX-License-Identifier: MIT
// The Atom feeds: stored text to XML, the two feeds, validators and conditional answers.
#include "atomfeed/atomfeed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/cgi.h"
#include "common/conditional.h"
#include "common/entities.h"
#include "common/io.h"
#include "common/latin1.h"
#include "common/number.h"
#include "common/text.h"
#include "common/utctime.h"
#include "store/bugfile.h"
#include "store/files.h"
#include "store/identity.h"
#include "store/paths.h"
#include "store/postlog.h"
#include "store/scan.h"
#include "store/settings.h"
#include "store/store.h"

namespace vrel::atomfeed {
namespace {

constexpr std::string_view kIdKey = "id=";
// The feeds' author, standing for every entry without one of its own.
constexpr std::string_view kFeedAuthor = "vrel";

// A file read whole with its modification time.
struct FileText {
  std::string bytes;
  std::int64_t mtime = 0;
};

// Opens path for reading when it names a regular file, giving its modification time in mtime;
// with bug, that bug's file as the readers see it (path names it), looking for its plan among
// plans when they are given. Returns the closed descriptor otherwise (errno EINVAL for a file
// of another kind).
Fd openRegular(const std::string& path, std::int64_t& mtime, std::string_view bug = {},
               const store::LeftPlans* plans = nullptr) {
  Fd fd(bug.empty()        ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC)
        : plans != nullptr ? store::openBugForReaders(store::kRelDir, bug, *plans)
                           : store::openBugForReaders(store::kRelDir, bug));
  if (!fd.ok()) return fd;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Fd(-1);
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return Fd(-1);
  }
  mtime = static_cast<std::int64_t>(info.st_mtime);
  return fd;
}

std::optional<FileText> readWithTime(const std::string& path, std::string_view bug = {}) {
  FileText file;
  Fd fd = openRegular(path, file.mtime, bug);
  if (!fd.ok() || !readAll(fd.get(), file.bytes)) return std::nullopt;
  return file;
}

// Returns true when the last failed read met a file that is not there (or no regular file),
// which is no fault.
bool missing() { return errno == ENOENT || errno == EINVAL; }

std::string readFault(const std::string& path) {
  return path + ": cannot be read: " + std::strerror(errno);
}

// Reads the header of the file of bug (at path), its plan looked for among plans: its six
// lines, or all its bytes when it has fewer.
std::optional<FileText> readHeader(const std::string& path, std::string_view bug,
                                   const store::LeftPlans& plans) {
  FileText file;
  Fd fd = openRegular(path, file.mtime, bug, &plans);
  if (!fd.ok()) return std::nullopt;
  std::array<char, 16 * 1024> block;
  store::BugScan scan(store::ScanDepth::kHeader);
  if (!store::scanFile(fd.get(), 0, scan, block)) return std::nullopt;
  file.bytes = scan.header();
  return file;
}

// The absolute addresses and id stems of one site.
struct Site {
  std::string url;
  std::string tag;                          // "tag:host,2026:", empty when ids are links
  std::optional<std::int64_t> cacheMaxAge;  // a cache in front may keep the feeds this long

  std::string bugPage(std::string_view id) const {
    return url + std::string(kBugPage) + std::string(id);
  }
  // The id of a thing named by path ("bug/3"), or link when there is no tagging authority.
  std::string id(std::string_view path, const std::string& link) const {
    return tag.empty() ? link : tag + std::string(path);
  }
};

Site siteOf(const store::Settings& settings) {
  Site site;
  site.url = settings.siteUrl;
  site.cacheMaxAge = settings.cacheMaxAge;
  std::string authority = tagAuthority(site.url);
  if (!authority.empty()) site.tag = "tag:" + authority + "," + std::string(kTagYear) + ":";
  return site;
}

// Builds a feed document.
class Feed {
 public:
  Feed(std::string_view id, std::string_view title, std::int64_t updated, std::string_view self,
       std::string_view alternate) {
    xml_ =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed "
        "xmlns=\"http://www.w3.org/2005/Atom\">\n";
    element("id", id);
    xml_ += "<title type=\"text\">";
    xml_ += title;
    xml_ += "</title>\n";
    element("updated", utcText(updated));
    xml_ += "<author><name>";
    xml_ += kFeedAuthor;
    xml_ += "</name></author>\n";
    link("self", "application/atom+xml", self);
    link("alternate", "text/html", alternate);
  }

  // An entry; title, author and text are XML already.
  void entry(std::string_view id, std::string_view title, std::int64_t updated,
             std::string_view author, std::string_view link, std::string_view textElement,
             std::string_view text) {
    xml_ += "<entry>\n";
    element("id", id);
    xml_ += "<title type=\"text\">";
    xml_ += title;
    xml_ += "</title>\n";
    element("updated", utcText(updated));
    if (!author.empty()) {
      xml_ += "<author><name>";
      xml_ += author;
      xml_ += "</name></author>\n";
    }
    this->link("alternate", "text/html", link);
    xml_ += "<";
    xml_ += textElement;
    xml_ += " type=\"text\">";
    xml_ += text;
    xml_ += "</";
    xml_ += textElement;
    xml_ += ">\n</entry>\n";
  }

  std::string finish() {
    xml_ += "</feed>\n";
    return std::move(xml_);
  }

 private:
  // An element whose text needs no escaping beyond xmlText of a URL-safe value.
  void element(std::string_view name, std::string_view text) {
    xml_ += "<";
    xml_ += name;
    xml_ += ">";
    xml_ += xmlText(text);
    xml_ += "</";
    xml_ += name;
    xml_ += ">\n";
  }
  void link(std::string_view rel, std::string_view type, std::string_view href) {
    xml_ += "<link rel=\"";
    xml_ += rel;
    xml_ += "\" type=\"";
    xml_ += type;
    xml_ += "\" href=\"";
    xml_ += xmlText(href);
    xml_ += "\"/>\n";
  }

  std::string xml_;
};

// The text of a title: the stored line, or fallback when it shows nothing.
std::string titleText(std::string_view stored, std::string_view fallback) {
  std::string text = xmlText(stored);
  if (text.find_first_not_of(" \t\n") == std::string::npos) return std::string(fallback);
  return text;
}

Response textResponse(std::string_view status, std::string_view text) {
  Response response;
  response.bytes = statusResponse(status, {}, kHtmlType, text);
  response.status = 1;
  return response;
}

// The answer with the feed's validators, or 304 when the request already holds it.
Response feedResponse(const Request& request, const Site& site, const std::string& body,
                      std::int64_t modified) {
  std::string etag(1, '"');
  etag.append(store::recordKey(body)).append(1, '"');
  std::optional<std::uint64_t> length;
  if (site.cacheMaxAge) length = body.size();
  ConditionalHead head = conditionalHead(request.conditions, {std::move(etag), modified},
                                         {site.cacheMaxAge, kAtomType, length});
  Response response;
  response.bytes = std::move(head.header);
  if (!head.notModified) response.bytes += body;
  return response;
}

// The labels of a bug's summary lines in the site feed, each with its line of the header; an
// empty line is left out rather than shown as a label alone.
struct SummaryLabel {
  std::string_view name;
  std::size_t line;
};
constexpr std::array<SummaryLabel, 4> kSummaryLabels = {
    {{"Status", 1}, {"Component", 3}, {"Reporter", 2}, {"Filed", 4}}};

Response siteFeed(const Request& request, const Site& site, std::int64_t highest,
                  std::int64_t lastbugTime, std::vector<std::string>& problems) {
  struct Listed {
    std::int64_t id;
    FileText file;
  };
  std::vector<Listed> listed;
  std::int64_t updated = lastbugTime;
  const store::LeftPlans plans = store::LeftPlans::look(store::kRelDir);
  for (std::int64_t id = highest; id > 0 && id > highest - store::kListLength; --id) {
    std::string path = store::bugPath(id);
    std::optional<FileText> file = readHeader(path, store::idText(id), plans);
    if (!file) {
      if (!missing()) problems.push_back(readFault(path));
      continue;
    }
    updated = std::max(updated, file->mtime);
    listed.push_back({id, std::move(*file)});
  }
  Feed feed(site.id("bugs", site.url + std::string(kListPage)), "Bugs", updated,
            site.url + std::string(kFeedPath), site.url + std::string(kListPage));
  for (const Listed& bug : listed) {
    store::BugFile text = store::readBugFile(bug.file.bytes);
    if (text.removed) continue;
    std::string id = store::idText(bug.id);
    std::string link = site.bugPage(id);
    std::string summary;
    for (const SummaryLabel& label : kSummaryLabels) {
      std::string_view value = text.header[label.line];
      if (value.empty()) continue;
      if (!summary.empty()) summary += '\n';
      summary.append(label.name).append(": ").append(xmlText(value));
    }
    feed.entry(site.id("bug/" + id, link), titleText(text.header[0], "Bug " + id), bug.file.mtime,
               xmlText(text.header[2]), link, "summary", summary);
  }
  return feedResponse(request, site, feed.finish(), updated);
}

// What the record identity keeps for one record of the bug file as read.
struct Identity {
  std::optional<std::int64_t> stored;
  std::optional<std::uint64_t> serial;  // names the comment's anchor on the bug page ("#cK")
};

// The identity of the records of the bug file as read (bytes and records): record i takes the
// stored time and serial of the history's entry that stands at its place with the same bytes;
// none where the two reads differ, and no time where the record is older than the dates.
std::vector<Identity> recordIdentity(std::string_view id, std::string_view bytes,
                                     const std::vector<store::Record>& records,
                                     std::vector<std::string>& problems) {
  std::vector<Identity> identity(records.size());
  store::History history;
  store::ReadBugFile file;
  std::string error;
  if (!store::readHistory(store::kRelDir, id, history, error, &file)) {
    problems.push_back(error);
    return identity;
  }
  std::vector<const store::Entry*> live;
  for (const store::Entry& entry : history.entries) {
    if (!entry.hidden) live.push_back(&entry);
  }
  // The bug file's records are the last of the live ones (a removed bug's copy comes first).
  std::size_t first = live.size() > file.records ? live.size() - file.records : 0;
  for (std::size_t i = 0; i < records.size() && first + i < live.size(); ++i) {
    const store::Entry& entry = *live[first + i];
    if (entry.bytes == bytes.substr(records[i].offset, records[i].length)) {
      identity[i] = {entry.stored, entry.serial};
    }
  }
  return identity;
}

Response bugFeed(const Request& request, const Site& site, std::int64_t bug,
                 std::vector<std::string>& problems) {
  std::string id = store::idText(bug);
  std::string bugFile = store::bugPath(bug);
  std::optional<FileText> file = readWithTime(bugFile, id);
  if (!file && missing()) return textResponse(kStatusNotFound, kNoBugText);
  if (!file) {
    problems.push_back(readFault(bugFile));
    return textResponse(kStatusServerError, kNotRead);
  }
  store::BugFile text = store::readBugFile(file->bytes);
  if (text.removed) return textResponse(kStatusNotFound, kNoBugText);
  const std::vector<store::Record>& records = text.records;

  std::vector<Identity> identity = recordIdentity(id, file->bytes, records, problems);
  // A record without a stored time is dated by the bug file, the latest it can be.
  std::map<std::string, std::size_t> seen;
  std::vector<std::string> keys(records.size());
  std::vector<std::size_t> nth(records.size());
  std::vector<std::int64_t> updated(records.size(), file->mtime);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string& key = keys[i] = store::recordKey(
        std::string_view(file->bytes).substr(records[i].offset, records[i].length));
    nth[i] = seen[key]++;
    if (identity[i].stored) updated[i] = *identity[i].stored;
  }

  std::string link = site.bugPage(id);
  std::string title = "Bug " + id + ": " + titleText(text.header[0], "");
  Feed feed(site.id("bug/" + id + "/comments", link), title, file->mtime,
            site.url + std::string(kFeedPath) + "?id=" + id, link);
  std::size_t first = records.size() > kCommentEntries ? records.size() - kCommentEntries : 0;
  for (std::size_t i = records.size(); i > first; --i) {
    const store::Record& comment = records[i - 1];
    // Positions count from 1 in the feed.
    std::string position = decimal(static_cast<std::uint64_t>(comment.index + 1));
    std::string name = titleText(comment.name, "");
    // Ids by key; a record that repeats an earlier one's bytes adds which repeat it is.
    std::string path = "bug/" + id;
    path.append("/comment/").append(keys[i - 1]);
    if (nth[i - 1] > 0)
      path.append("-").append(decimal(static_cast<std::uint64_t>(nth[i - 1] + 1)));
    std::string entryTitle = "Comment " + position;
    if (!name.empty()) entryTitle.append(" by ").append(name);
    std::string anchored = link;
    anchored.append("#").append(path);
    // The entry links to the comment itself where the page has its anchor.
    std::string shown = link;
    if (identity[i - 1].serial) shown.append("#c").append(decimal(*identity[i - 1].serial));
    feed.entry(site.id(path, anchored), entryTitle, updated[i - 1], name, shown, "content",
               xmlText(comment.comment));
  }
  return feedResponse(request, site, feed.finish(), file->mtime);
}

}  // namespace

std::string xmlText(std::string_view stored) {
  std::string out;
  out.reserve(stored.size() + stored.size() / 8);
  for (char32_t c : shownText(stored)) {
    if (std::string_view entity = markupEntity(c); !entity.empty()) {
      out += entity;
      continue;
    }
    // C0 codes but TAB and LF are not XML characters; DEL and the C1 codes are discouraged and
    // mean nothing as text. A referenced character is never one of them (it is above U+00FF).
    if (c <= 0xFF && isDroppedControl(static_cast<unsigned char>(c)) && c != U'\n') continue;
    // U+FFFE and U+FFFF are no XML characters: such a reference shows as it was typed.
    if (c == 0xFFFE || c == 0xFFFF) {
      out += "&amp;#" + std::to_string(static_cast<std::uint32_t>(c)) + ";";
      continue;
    }
    appendUtf8(out, c);
  }
  return out;
}

std::string tagAuthority(std::string_view siteUrl) {
  std::size_t scheme = siteUrl.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view host = siteUrl.substr(scheme + 3);
  host = host.substr(0, host.find('/'));
  host = host.substr(host.rfind('@') == std::string_view::npos ? 0 : host.rfind('@') + 1);
  host = host.substr(0, host.find(':'));
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.front() == '-') return "";
  std::string authority;
  for (char c : host) {
    if (!(isDigit(c) || (toLower(c) >= 'a' && toLower(c) <= 'z') || c == '-' || c == '.')) {
      return "";
    }
    authority += toLower(c);
  }
  return authority;
}

Request parseRequest(std::string_view query, Conditions conditions) {
  Request request;
  if (query.starts_with(kIdKey)) {
    request.bug = parsePositive(query.substr(kIdKey.size()));
    request.badId = !request.bug;
  }
  request.conditions = std::move(conditions);
  return request;
}

namespace {

Response answer(const Request& request, const Site& site, std::vector<std::string>& problems) {
  if (request.badId) return textResponse(kStatusNotFound, kNoBugText);
  const std::string lastPath = store::Paths(store::kRelDir).lastBug();
  std::optional<FileText> lastbug = readWithTime(lastPath);
  if (!lastbug) {
    problems.push_back(readFault(lastPath));
    return textResponse(kStatusServerError, store::kNoLastBug);
  }
  std::int64_t highest = std::max<std::int64_t>(0, scanInt64(lastbug->bytes).value_or(0));
  if (request.bug) {
    if (*request.bug > highest) return textResponse(kStatusNotFound, kNoBugText);
    return bugFeed(request, site, *request.bug, problems);
  }
  return siteFeed(request, site, highest, lastbug->mtime, problems);
}

}  // namespace

Response serve(const Request& request) {
  store::LoadedSettings settings = store::loadSettings(store::Paths(store::kRelDir).settings());
  std::vector<std::string> problems = settings.errors;
  Response response = answer(request, siteOf(settings.settings), problems);
  response.problems = std::move(problems);
  return response;
}

}  // namespace vrel::atomfeed
