// SPDX-License-Identifier: MIT
// triage: the moderators' desk (triage/triage.h).
#include <ctime>
#include <new>

#include "common/cgi.h"
#include "common/decode.h"
#include "common/form.h"
#include "store/store.h"
#include "triage/triage.h"

int main() {
  vrel::ignoreFileSizeSignal();
  try {
    return vrel::triage::serve(vrel::cgiEnvironment(), 0, 1, 2, vrel::store::kRelDir,
                               std::time(nullptr));
  } catch (const std::bad_alloc&) {
    vrel::allocationFailed();
  }
}
