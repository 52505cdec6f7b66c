// A data race planted on purpose, for the ThreadSanitizer run only: a plain
// global written by a thread of its own and by a `.then()` continuation on the
// transport's loop, with no exclusion. The continuation runs under KJ's
// promise frames, whose signatures name KJ's result types, and it is built
// into a shared library as the transport is, where ThreadSanitizer names
// frames by their full signatures. The test passes when ThreadSanitizer
// reports the race with the transport's suppressions in force.
#include "planted_on_the_loop.h"

#if defined(PELTO_PLANTED_LIBRARY)

#include <kj/async.h>

namespace {
long planted = 0;  // no exclusion, on purpose
}  // namespace

__attribute__((visibility("default"))) void raceOnTheLoop() {
    planted_race::onTheLoop(planted, [] { return kj::evalLater([] {}).then([] { ++planted; }); });
}

#endif
