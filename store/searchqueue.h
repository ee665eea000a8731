// SPDX-License-Identifier: MIT
// The queue of bugs whose files changed since the search index read them: each writer of a bug
// file appends the bug's id to index/queue while it holds the bug file's lock and before it
// changes the file, and the index applies the queue before it answers (store/searchindex.h).
//
// Because the id is queued under the lock before the change, whoever reads the queue and then
// takes the bug's lock finds the change made in full, or not begun; a writer killed anywhere
// leaves its id queued, so the next search reads the bug again. The queue is written without a
// sync: it only has to outlive a process, not the machine (after a power failure `vrelctl
// check` compares the index with every bug file). New bugs are not queued: the index reads the
// bugs above the last id it saw, up to bugs/lastbug. Without an index/ folder nothing is queued.
//
// Each append holds a shared flock of the queue. Once the queue has grown past a bound, a
// catch-up that holds it exclusively (never waiting for it) moves the ids past its offset into
// the index, commits, and empties the queue (store/searchindex.h): an append lands before the
// move, which takes it, or after the truncation, in the emptied queue.
#ifndef VREL_STORE_SEARCHQUEUE_H_
#define VREL_STORE_SEARCHQUEUE_H_

#include <string>
#include <string_view>

namespace vrel::store {

// Appends "<id>\n" to the queue of the data directory dir in one write under a shared flock
// (the bug file's lock is held: the lock order is bug file, then queue). Returns an error line
// for the log when it could not (a missing index/ folder is no error: nothing is indexed), else
// an empty string.
std::string queueChanged(std::string_view dir, std::string_view id);

}  // namespace vrel::store

#endif  // VREL_STORE_SEARCHQUEUE_H_
