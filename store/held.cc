// SPDX-License-Identifier: MIT
// The held files: their text, its reading, and the whole and durable write.
#include "store/held.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "store/files.h"
#include "store/locked.h"

namespace vrel::store {
namespace {

// Turns a held post into text and back, and keeps that text on disk under a name of its own.
// heldText and parseHeld share the constants here and one fixed order of fields, so a change to
// either needs the same change in the other. holdPost writes the text to a dotted name, links it
// to the final one and syncs the folder before it hands the name back.
constexpr std::string_view kMagic = "vrel held 1";
constexpr std::string_view kCommentKind = "comment";
constexpr std::string_view kBugKind = "bug";
// Names tried for one post before the write gives up: another process of the same id in the same
// second is the only way to meet a name taken.
constexpr int kNameTries = 100;

// Takes the line "<key> <value>" off the front of text into value.
bool takeLine(std::string_view& text, std::string_view key, std::string_view& value) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos) return false;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  // The space after the key is required, so "bugs 1" does not pass for the key "bug". An empty
  // value keeps its space: "bug " has four bytes, the key's three plus one, and gives an empty
  // value.
  if (!line.starts_with(key) || line.size() < key.size() + 1 || line[key.size()] != ' ') {
    return false;
  }
  value = line.substr(key.size() + 1);
  return true;
}

// from_chars stops at the first character that does not fit, so the comparison of end is what
// refuses "5x"; a number too large for T fails through ec. A minus sign passes only for a signed
// T: sent may be negative, the byte count may not.
template <typename T>
bool number(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string heldText(const HeldPost& post) {
  std::string text(kMagic);
  text += "\nkind ";
  text += post.kind == HeldPost::Kind::kComment ? kCommentKind : kBugKind;
  // The order is the one in which parseHeld takes the lines. "bytes" has to stay last, because the
  // post's own bytes start right after its line feed.
  for (const auto& [key, value] : {std::pair<std::string_view, std::string>{"bug", post.bug},
                                   {"sent", std::to_string(post.sent)},
                                   {"address", post.address},
                                   {"mark", post.mark},
                                   {"reason", post.reason},
                                   {"bytes", std::to_string(post.bytes.size())}}) {
    text += '\n';
    text += key;
    text += ' ';
    text += value;
  }
  text += '\n';
  text += post.bytes;
  return text;
}

std::optional<HeldPost> parseHeld(std::string_view text) {
  HeldPost post;
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos || text.substr(0, end) != kMagic) return std::nullopt;
  text.remove_prefix(end + 1);
  std::string_view kind, bug, sent, address, mark, reason, bytes;
  if (!takeLine(text, "kind", kind) || !takeLine(text, "bug", bug) ||
      !takeLine(text, "sent", sent) || !takeLine(text, "address", address) ||
      !takeLine(text, "mark", mark) || !takeLine(text, "reason", reason) ||
      !takeLine(text, "bytes", bytes)) {
    return std::nullopt;
  }
  if (kind != kCommentKind && kind != kBugKind) return std::nullopt;
  std::size_t size = 0;
  // By now text is all that follows the "bytes" line, so a size that differs refuses both a file
  // cut short and one with bytes added.
  if (!number(sent, post.sent) || !number(bytes, size) || size != text.size()) return std::nullopt;
  post.kind = kind == kCommentKind ? HeldPost::Kind::kComment : HeldPost::Kind::kBug;
  post.bug = bug;
  post.address = address;
  post.mark = mark;
  post.reason = reason;
  post.bytes = text;
  return post;
}

std::optional<std::string> holdPost(std::string_view dir, const HeldPost& post,
                                    std::string& error) {
  const std::string folder(dir);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = failureText(folder, "cannot be made");
    return std::nullopt;
  }
  const std::string text = heldText(post);
  const std::string stem = std::to_string(post.sent) + "-" + std::to_string(::getpid()) + "-";
  // Posts of one second and one process share the stem, and n tells them apart: "1700000000-42-0",
  // then "1700000000-42-1".
  for (int n = 0; n < kNameTries; ++n) {
    const std::string name = stem + std::to_string(n);
    const std::string temporary = inDir(folder, "." + name);
    const std::string path = inDir(folder, name);
    if (!writeFile(temporary, text, true)) {
      if (errno == EEXIST) continue;
      error = failureText(temporary, "cannot be written");
      return std::nullopt;
    }
    // A link, unlike a rename, never replaces a post kept under that name already.
    const bool linked = ::link(temporary.c_str(), path.c_str()) == 0;
    // Kept before the unlink below, which may set errno itself.
    const int saved = errno;
    ::unlink(temporary.c_str());
    if (!linked && saved == EEXIST) continue;
    if (!linked) {
      errno = saved;
      error = failureText(path, "cannot be linked");
      return std::nullopt;
    }
    if (!syncDirectoryOf(path)) {
      // The text is made first because it reads errno, which the unlink could change. The link is
      // then taken back, so a post reported as not kept does not stay in the folder.
      error = failureText(folder, "cannot be synced");
      ::unlink(path.c_str());
      return std::nullopt;
    }
    return name;
  }
  error = folder + ": no free name for a held post";
  return std::nullopt;
}

}  // namespace vrel::store
