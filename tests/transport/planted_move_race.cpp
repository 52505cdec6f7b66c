// A data race planted on purpose, for the ThreadSanitizer run only: a type of
// the project's own whose move constructor and move assignment write a plain
// global, moved by KJ as the result of a promise on the transport's loop
// (under the frames of kj::_::ExceptionOr<T>, which store and move a result),
// while a thread of its own writes the global with no exclusion. It is built
// into a shared library as the transport is, where ThreadSanitizer names
// frames by their full signatures. The test passes when ThreadSanitizer
// reports the race with the transport's suppressions in force: they hide
// KJ's storage of the loop's hand-back, not every type KJ stores.
#include "planted_on_the_loop.h"

#if defined(PELTO_PLANTED_LIBRARY)

#include <kj/async.h>

namespace {

long planted = 0;  // no exclusion, on purpose

struct Moved {
    Moved() = default;
    Moved(Moved&&) noexcept { ++planted; }
    Moved& operator=(Moved&&) noexcept {
        ++planted;
        return *this;
    }
    Moved(const Moved&) = delete;
    Moved& operator=(const Moved&) = delete;
    ~Moved() = default;
};

}  // namespace

__attribute__((visibility("default"))) void raceOnTheLoop() {
    planted_race::onTheLoop(planted, [] { return kj::evalLater([] { return Moved(); }).ignoreResult(); });
}

#endif
