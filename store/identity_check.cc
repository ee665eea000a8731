// SPDX-License-Identifier: MIT
// Record identity on disk: what check reports of a bug's identity files and of the records
// folder. The protocol is described in identity.h.
#include <algorithm>
#include <cerrno>

#include "store/files.h"
#include "store/identity.h"
#include "store/identity_files.h"
#include "store/paths.h"
#include "store/store.h"

namespace vrel::store {
namespace {

// Reports what is left over or does not fit in a bug's identity files, as lines added to the
// caller's string, and changes nothing on disk. checkRecords reduces the names in the records
// folder to bug ids and runs checkIdentity once for each id whose bug file exists. checkIdentity
// stops early if it finds a plan; otherwise it names stray temporary files, loads the bug through
// readRest and interpret, and turns the notes of that merge into lines. With no findings the
// string stays as it was.
std::string countText(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

void checkIdentity(std::string_view dir, std::string_view id, std::string& out) {
  std::string plan = planPath(dir, id);
  std::string bytes;
  if (readFile(plan, bytes)) {
    std::string error;
    if (std::optional<Plan> parsed = parsePlan(bytes, error)) {
      out += plan + ": left by a rewrite killed half-way (" +
             countText(parsed->steps.size(), "step", "steps") + "); the next hide, restore, " +
             "purge or set of bug " + std::string(id) + " completes it (keep it and its .next " +
             "files; comments added meanwhile have no dates)\n";
    } else {
      out += plan + ": " + error + "; move it aside and look at the .next files by hand\n";
    }
    // The .next files belong to the plan while it is there, so the loop below must not be reached:
    // it would call them removable.
    return;
  }
  // errno is still the one readFile left, so no other call may come between. A missing plan is the
  // normal case and stays silent.
  if (errno != ENOENT) out += failureText(plan, "cannot be read") + "\n";
  for (Part part : {Part::kBug, Part::kCopy, Part::kSidecar, Part::kArchive}) {
    std::string next = partPath(dir, id, part) + std::string(kNextSuffix);
    if (exists(next))
      out += next +
             ": left by a rewrite that ended before it changed anything; "
             "it may be removed\n";
  }
  for (const std::string& path :
       {plan + std::string(kCreateSuffix), sidecarPath(dir, id) + std::string(kCreateSuffix)}) {
    if (exists(path)) out += path + ": left by a write that ended early; it may be removed\n";
  }
  Read read;
  std::string error;
  std::string bugPath = bugFilePath(dir, id);
  if (!readFile(bugPath, read.bugBytes)) {
    if (errno != ENOENT) out += failureText(bugPath, "cannot be read") + "\n";
    return;
  }
  // Read without strict, so damaged comment records do not end the check: the whole ones before
  // the damage are still compared. A sidecar's faults come back inside loaded, but a bad archive
  // comes back as an error and ends the check.
  LoadedBug loaded;
  if (!readRest(dir, id, isRemoved(read.bugBytes), read, error) ||
      !(error = interpret(dir, id, std::move(read), false, loaded)).empty()) {
    out += error + "\n";
    return;
  }
  std::string sidecar = sidecarPath(dir, id);
  const std::string afresh =
      "; the next hide, restore, purge or set of bug " + std::string(id) + " writes it afresh";
  if (!loaded.sidecar.error.empty()) {
    out += sidecar + ": " + loaded.sidecar.error + "; the lines from there on are not used" +
           afresh + "\n";
  }
  if (loaded.sidecar.tornTail) {
    out += sidecar +
           ": its last line is cut short (an append was killed); the next comment's "
           "append cuts it off\n";
  }
  if (loaded.notes.strayLines > 0) {
    out += sidecar + ":" + std::to_string(loaded.notes.matchedLines + 2) + ": " +
           countText(loaded.notes.strayLines, "line names", "lines name") +
           " no comment record of " + bugPath + " as it is";
    if (loaded.notes.unlined > 0) {
      out += " (comments " + std::to_string(loaded.notes.matchedLines + 1) +
             " on take new serials and have no dates)";
    }
    out += afresh + "\n";
  }
  std::string archive = archivePath(dir, id);
  if (loaded.notes.doubles > 0) {
    out += archive + ": " + countText(loaded.notes.doubles, "record is", "records are") +
           " also in the bug's comments by serial, left by a rewrite that ended early (the " +
           "comments' copy stands)" + afresh + "\n";
  }
  if (loaded.notes.sameBytesAt > 0) {
    out += archive + ": " +
           countText(loaded.notes.sameBytesAt, "hidden comment has", "hidden comments have") +
           " the bytes of the comment after it: a copy left by an older rewrite, or an identical "
           "comment; both are kept (restore lists them)" +
           afresh + "\n";
  }
}

void checkRecords(std::string_view dir, std::string& out) {
  std::string folder = Paths(dir).records();
  std::vector<std::string> names;
  if (!listDir(folder, names)) {
    if (errno != ENOENT) out += failureText(folder, "cannot be listed") + "\n";
    return;
  }
  std::vector<std::string> ids;
  for (const std::string& name : names) {
    if (name == kPlannedName) continue;
    std::string_view base = name;
    // The create suffix goes first because it can stand on top of the plan suffix; in the other
    // order such a name would keep its plan suffix and fail the id test.
    for (std::string_view suffix : {kCreateSuffix, kNextSuffix, kPlanSuffix}) {
      if (base.ends_with(suffix)) base.remove_suffix(suffix.size());
    }
    // An id has one spelling: "0" and "12" pass, "012" and an empty base do not.
    bool isId = !base.empty() && (base.size() == 1 || base[0] != '0') &&
                std::all_of(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!isId) {
      out += inDir(folder, name) + ": not a sidecar's name (a bug id, with .plan or .next)\n";
      continue;
    }
    // This drops neighbouring repeats only. The sort and unique below are what make one bug's
    // several files lead to a single check.
    if (ids.empty() || ids.back() != base) ids.emplace_back(base);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) {
    if (!exists(bugFilePath(dir, id))) {
      out += sidecarPath(dir, id) + ": bug " + id + " has no file; its records/ files may be " +
             "removed\n";
      continue;
    }
    checkIdentity(dir, id, out);
  }
}

}  // namespace vrel::store
