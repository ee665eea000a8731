// SPDX-License-Identifier: MIT
// The held files: their text, its reading, the bounded, whole and durable write, the listing.
#include "guard/held.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/text.h"
#include "guard/giveway.h"
#include "guard/moderate.h"
#include "store/files.h"
#include "store/locked.h"

namespace vrel::guard {
namespace {

// The first line of a held file. parseHeld asks for exactly this line, so with another text here
// the posts already in the queue would no longer be read.
constexpr std::string_view kMagic = "vrel held 1";
constexpr std::string_view kCommentKind = "comment";
constexpr std::string_view kBugKind = "bug";
// Names tried for one post before the write gives up: another process of the same id in the same
// second is the only way to meet a name taken.
constexpr int kNameTries = 100;
// Enough of a held file to hold its lines up to the reason.
constexpr std::size_t kHeadBytes = 1024;

// Takes the line "<key> <value>" off the front of text into value.
bool takeLine(std::string_view& text, std::string_view key, std::string_view& value) {
  // The line is taken off text before its key is checked, so after a mismatch text already stands
  // past it. The callers give up on false; an optional line has to be looked at before this is
  // called for it. A last line without a line feed is refused and left in place.
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  // The length is checked first so that line[key.size()] exists. The space must be there even when
  // the value is empty: "bug " gives an empty value, "bug" alone is refused.
  if (!line.starts_with(key) || line.size() < key.size() + 1 || line[key.size()] != ' ') {
    return false;
  }
  value = line.substr(key.size() + 1);
  return true;
}

template <typename T>
bool number(std::string_view text, T& value) {
  // from_chars stops at the first character that does not fit, so the end is compared too: "12x"
  // is refused, as are an empty text and a number too large for T. A minus sign passes only for a
  // signed T.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

// The lines go out in the order in which parseHeld and queuedOf take them; a line moved or added
// here must be moved or added there too.
std::string heldText(const HeldPost& post) {
  std::string text(kMagic);
  // The line feed goes before the key, ending the line before it. So the magic needs none of its
  // own, and the one after the bytes line is added by hand.
  auto line = [&text](std::string_view key, std::string_view value) {
    text += '\n';
    text += key;
    text += ' ';
    text += value;
  };
  line("kind", post.kind == HeldPost::Kind::kComment ? kCommentKind : kBugKind);
  line("bug", post.bug);
  line("sent", std::to_string(post.sent));
  line("address", post.address);
  line("mark", post.mark);
  line("reason", post.reason);
  if (post.filingAfter) line("filing", std::to_string(*post.filingAfter));
  line("bytes", std::to_string(post.bytes.size()));
  text += '\n';
  text += post.bytes;
  return text;
}

// Takes the lines in their fixed order as views into text, and copies them into the post only once
// the whole form has been checked.
std::optional<HeldPost> parseHeld(std::string_view text) {
  HeldPost post;
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos || text.substr(0, end) != kMagic) return std::nullopt;
  text.remove_prefix(end + 1);
  std::string_view kind, bug, sent, address, mark, reason, bytes;
  if (!takeLine(text, "kind", kind) || !takeLine(text, "bug", bug) ||
      !takeLine(text, "sent", sent) || !takeLine(text, "address", address) ||
      !takeLine(text, "mark", mark) || !takeLine(text, "reason", reason)) {
    return std::nullopt;
  }
  // The filing line is optional, so its key is looked at first: calling takeLine on a file without
  // it would use up the bytes line.
  if (std::string_view filing; text.starts_with("filing ")) {
    std::int64_t after = 0;
    if (!takeLine(text, "filing", filing) || !number(filing, after) || after < 0) {
      return std::nullopt;
    }
    post.filingAfter = after;
  }
  if (!takeLine(text, "bytes", bytes)) return std::nullopt;
  if (kind != kCommentKind && kind != kBugKind) return std::nullopt;
  std::size_t size = 0;
  // What is left of text must be exactly as long as the bytes line says: with "bytes 24", a rest
  // of 23 or 25 bytes is refused. This is how a file cut short or grown is told from a whole one.
  if (!number(sent, post.sent) || !number(bytes, size) || size != text.size()) return std::nullopt;
  post.kind = kind == kCommentKind ? HeldPost::Kind::kComment : HeldPost::Kind::kBug;
  post.bug = bug;
  post.address = address;
  post.mark = mark;
  // A file written before reasons had short names holds a sentence: read as its name.
  std::optional<Reason> named = reasonOf(reason);
  // A reason that reasonOf does not know is kept word for word.
  post.reason = named ? reasonName(*named) : reason;
  post.bytes = text;
  return post;
}

namespace {

// The numbers of an id, for ordering; nothing for any other name.
std::optional<std::array<std::uint64_t, 3>> idNumbers(std::string_view id) {
  // "99-7-10" becomes {99, 7, 10}. Arrays compare part by part, so it sorts before {100, 7, 0},
  // though as text "100-7-0" would come first.
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The last part runs to the end of the id, so a fourth number is refused: in "1-2-3-4" the
    // last part is "3-4", which is no number.
    std::size_t end = i + 1 < parts.size() ? id.find('-') : id.size();
    if (end == std::string_view::npos) return std::nullopt;
    // The part may be empty, as in "5--1"; number refuses it before front() is called on it.
    std::string_view part = id.substr(0, end);
    // One text per id: no sign, no leading zero.
    if (!number(part, parts[i]) || !isDigit(part.front()) || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    id.remove_prefix(end == id.size() ? end : end + 1);
  }
  return parts;
}

// Reads what the bins need of the held file name in folder: its time, reason and address, from
// its first lines. Nothing for a file of another form, or gone.
std::optional<Queued> queuedOf(const std::string& folder, const std::string& name) {
  Fd fd(::open(store::inDir(folder, name).c_str(), O_RDONLY | O_CLOEXEC));
  std::string head;
  // Only the head is read, since this runs for each post in the queue on each hold. The bytes line
  // and the post itself are not checked here, as parseHeld does.
  if (!fd.ok() || !readUpToAt(fd.get(), 0, kHeadBytes, head)) return std::nullopt;
  std::string_view text = head;
  std::string_view kind, bug, sent, address, mark, reason;
  // The size check makes sure that there is a character after the magic to take off with it.
  if (!text.starts_with(kMagic) || text.size() <= kMagic.size()) return std::nullopt;
  text.remove_prefix(kMagic.size() + 1);
  if (!takeLine(text, "kind", kind) || !takeLine(text, "bug", bug) ||
      !takeLine(text, "sent", sent) || !takeLine(text, "address", address) ||
      !takeLine(text, "mark", mark) || !takeLine(text, "reason", reason)) {
    return std::nullopt;
  }
  Queued queued;
  queued.id = name;
  if (!number(sent, queued.sent)) return std::nullopt;
  std::optional<Reason> why = reasonOf(reason);
  // A reason without a known name counts as not doubtful.
  queued.doubtful = why && isDoubtful(*why);
  if (std::optional<store::Address> parsed = store::parseAddress(address)) {
    queued.key = store::limitKey(*parsed);
  }
  return queued;
}

// Gives the posts of folder, oldest first, as the bins see them; false when it cannot be listed.
bool queueOf(const std::string& folder, std::vector<Queued>& queue) {
  std::vector<std::string> names;
  if (!store::listDir(folder, names)) return false;
  std::vector<std::pair<std::array<std::uint64_t, 3>, std::string>> ordered;
  for (std::string& name : names) {
    // Names that are no id, such as temporaries and stray files, are left out and take no room in
    // the queue.
    if (std::optional<std::array<std::uint64_t, 3>> parts = idNumbers(name)) {
      ordered.emplace_back(*parts, std::move(name));
    }
  }
  std::sort(ordered.begin(), ordered.end());
  for (const auto& [parts, name] : ordered) {
    // A file of another form takes room (it counts) but never gives way: its own, not held.
    std::optional<Queued> queued = queuedOf(folder, name);
    queue.push_back(queued ? *queued : Queued{name, 0, false, std::nullopt});
  }
  return true;
}

}  // namespace

HoldOutcome holdPost(std::string_view dir, const HeldPost& post, std::uint64_t most) {
  return holdPost(dir, post, QueueBounds{most, most});
}

HoldOutcome holdPost(std::string_view dir, const HeldPost& post, const QueueBounds& bounds) {
  // kept starts as kFailed, so the early returns for a fault need to set only the error.
  HoldOutcome outcome;
  const std::string folder(dir);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    outcome.error = store::failureText(folder, "cannot be made");
    return outcome;
  }
  // Held until the function returns, so that the listing, the choice of who gives way and the
  // write are one step for other processes that hold posts.
  store::LockedFile lock;
  const std::string lockPath = heldLockPath(dir);
  if (store::LockedFile::Opened opened = lock.open(lockPath, O_RDWR | O_CREAT, store::kLockWait);
      opened != store::LockedFile::Opened::kLocked) {
    outcome.error = store::lockFailureText(lockPath, opened);
    return outcome;
  }
  std::vector<Queued> queue;
  if (!queueOf(folder, queue)) {
    outcome.error = store::failureText(folder, "cannot be listed");
    return outcome;
  }
  const std::string countsPath = holdCountsPath(dir);
  HoldCounts counts;
  // A fault in reading the counts ends the hold here, before a post has been removed.
  if (!counts.read(countsPath, outcome.error)) return outcome;
  std::optional<Reason> why = reasonOf(post.reason);
  std::optional<store::Address> key;
  // The key is made in the same way as in queuedOf, so that this post and the queued ones of one
  // client compare equal.
  if (std::optional<store::Address> parsed = store::parseAddress(post.address)) {
    key = store::limitKey(*parsed);
  }
  // roomFor only decides; the posts it names are removed below. The first callback gives it the
  // holds counted for an address as of this post's time, the second tells it which posts must be
  // left alone.
  Room room = roomFor(
      queue, why && isDoubtful(*why), key, bounds,
      [&counts, &post](const store::Address& address) { return counts.count(address, post.sent); },
      [&folder](const std::string& id) {
        // A post a moderator is answering right now is theirs.
        store::LockedFile held;
        // A wait of zero, because the queue's lock is held meanwhile. Only kBusy counts as being
        // answered; a file that is gone or cannot be opened does not.
        return held.open(store::inDir(folder, id), O_RDONLY, std::chrono::milliseconds(0)) ==
               store::LockedFile::Opened::kBusy;
      });
  // A refusal is no fault: error stays empty, and no post has been removed or written.
  if (room.kind != Room::Kind::kRoom) {
    outcome.kept = room.kind == Room::Kind::kFull ? Kept::kFull : Kept::kFlooding;
    return outcome;
  }
  for (const std::string& id : room.evicted) {
    const std::string path = store::inDir(folder, id);
    // A post may leave the queue between the listing and here, since dropHeld does not take the
    // queue's lock. Its room is free all the same.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      outcome.error = store::failureText(path, "cannot be removed to make room");
      return outcome;
    }
  }
  const std::string text = heldText(post);
  // For a post sent at 1700000000 by process 4321 the names tried are "1700000000-4321-0", then
  // "-1" at the end, and so on. sent must not be negative: idNumbers would refuse the name.
  const std::string stem = std::to_string(post.sent) + "-" + std::to_string(::getpid()) + "-";
  for (int n = 0; n < kNameTries; ++n) {
    const std::string name = stem + std::to_string(n);
    const std::string temporary = store::inDir(folder, "." + name);
    const std::string path = store::inDir(folder, name);
    if (!store::writeFile(temporary, text, true)) {
      // The temporary's name can be taken too, by one that a crash left behind; the next number is
      // tried.
      if (errno == EEXIST) continue;
      outcome.error = store::failureText(temporary, "cannot be written");
      return outcome;
    }
    // A link, unlike a rename, never replaces a post kept under that name already.
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    // The unlink below may change errno, which the checks after it and failureText still need.
    const int saved = errno;
    ::unlink(temporary.c_str());
    if (!linked && saved == EEXIST) continue;
    if (!linked) {
      errno = saved;
      outcome.error = store::failureText(path, "cannot be linked");
      return outcome;
    }
    if (!store::syncDirectoryOf(path)) {
      // The post is taken out again, so that a hold reported as failed does not leave one in the
      // queue. The error text is made first, while errno is still that of the sync.
      outcome.error = store::failureText(folder, "cannot be synced");
      ::unlink(path.c_str());
      return outcome;
    }
    outcome.kept = Kept::kKept;
    outcome.id = name;
    outcome.evicted = room.evicted;
    // The count is no one's data: a fault costs the log line only.
    if (key) {
      // Counted only once the post is kept and synced, so refused and failed holds add nothing.
      // The queue's lock is still held, so two holds cannot overwrite each other's counts.
      counts.add(*key, post.sent);
      counts.write(countsPath, outcome.error);
    }
    return outcome;
  }
  outcome.error = folder + ": no free name for a held post";
  return outcome;
}

std::string heldLockPath(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // "held/" and "held" both give "held.lock", so callers with either spelling meet at one lock.
  std::string path(dir);
  path += ".lock";
  return path;
}

// Judges the form only, not whether such a post exists. An id that passes is made of digits and
// two dashes, so it holds no slash and cannot begin with a dot.
bool isHeldId(std::string_view id) { return idNumbers(id).has_value(); }

bool listHeld(std::string_view dir, std::vector<HeldItem>& items, std::vector<std::string>& bad,
              std::string& error) {
  const std::string folder(dir);
  std::vector<std::string> names;
  if (!store::listDir(folder, names)) {
    if (errno == ENOENT) return true;
    error = store::failureText(folder, "cannot be listed");
    return false;
  }
  std::vector<std::pair<std::array<std::uint64_t, 3>, HeldItem>> found;
  for (const std::string& name : names) {
    // Names with a dot are temporaries of a write under way or cut short, so they are not reported
    // as bad.
    if (name.starts_with(".")) continue;
    std::optional<std::array<std::uint64_t, 3>> numbers = idNumbers(name);
    std::string bytes;
    // Only names that are ids are read, so an unreadable stray file does not fail the listing. No
    // lock is taken here, which is why a listed file may be gone by now.
    if (numbers && !store::readFile(store::inDir(folder, name), bytes)) {
      if (errno == ENOENT) continue;  // approved or rejected since the listing
      error = store::failureText(store::inDir(folder, name), "cannot be read");
      return false;
    }
    if (!numbers) {
      bad.push_back(store::inDir(folder, name));
      continue;
    }
    std::optional<HeldPost> post = parseHeld(bytes);
    if (!post) {
      bad.push_back(store::inDir(folder, name));
      continue;
    }
    found.push_back({*numbers, {name, std::move(*post)}});
  }
  // Only the numbers are compared. Two files never tie, as idNumbers accepts one spelling for each
  // id.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Items are added behind those the caller already has, and only when the whole listing went
  // well; bad is filled along the way.
  for (auto& [numbers, item] : found) items.push_back(std::move(item));
  return true;
}

std::optional<HeldPost> readHeld(std::string_view dir, std::string_view id, std::string& error) {
  const std::string path = store::inDir(dir, id);
  std::string bytes;
  // The id is checked before a file is opened, so "../settings" is refused here and never read.
  if (!isHeldId(id)) {
    error.clear();
    error += '\'';
    error += id;
    error += "' is no held post's id";
    return std::nullopt;
  }
  if (!store::readFile(path, bytes)) {
    if (errno == ENOENT) {
      // A post leaves the queue only once it was dealt with, so say what became of it.
      error = "no post ";
      error.append(id)
          .append(" waits (")
          .append(path)
          .append("): approved, rejected or swept already, or never held");
    } else {
      error = store::failureText(path, "cannot be read");
    }
    return std::nullopt;
  }
  std::optional<HeldPost> post = parseHeld(bytes);
  if (!post) error = path + ": is no held post";
  return post;
}

bool replaceHeld(std::string_view dir, std::string_view id, const HeldPost& post, Fd& lock,
                 std::string& error) {
  const std::string path = store::inDir(dir, id);
  // For "100-7-0" this is ".100-7-0.new": the dot hides it from the listing, and the ending keeps
  // it apart from the temporaries of holdPost.
  std::string hidden(".");
  hidden.append(id).append(".new");
  const std::string temporary = store::inDir(dir, hidden);
  if (!store::writeFile(temporary, heldText(post), false)) {
    error = store::failureText(temporary, "cannot be written");
    return false;
  }
  // Nobody knows the new file before the rename, so this lock never waits.
  Fd locked(::open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
  // A flock belongs to the open file, not to its name, so it stays in force through the rename.
  // Locked only afterwards, the new file could be taken by someone else in between.
  if (!locked.ok() || ::flock(locked.get(), LOCK_EX) != 0) {
    error = store::failureText(temporary, "cannot be locked");
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename swaps the files in one step: a reader that opens the path finds either the old post
  // or the new one, whole.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    error = store::failureText(path, "cannot be replaced");
    ::unlink(temporary.c_str());
    return false;
  }
  // Handed over only after the rename, so the failures above leave the caller's lock as it was.
  lock = std::move(locked);
  if (!store::syncDirectoryOf(path)) {
    error = store::failureText(std::string(dir), "cannot be synced");
    return false;
  }
  return true;
}

bool dropHeld(std::string_view dir, std::string_view id, std::string& error) {
  const std::string path = store::inDir(dir, id);
  if (::unlink(path.c_str()) != 0) {
    error = store::failureText(path, "cannot be removed") + "; it still waits";
    return false;
  }
  // The unlink lasts through a crash only once the folder is synced. The post is already out of
  // the queue here, so this error must read differently from the one above.
  if (!store::syncDirectoryOf(path)) {
    error = store::failureText(path, "taken out, but its folder cannot be synced") +
            " (a crash may bring it back)";
    return false;
  }
  return true;
}

}  // namespace vrel::guard
