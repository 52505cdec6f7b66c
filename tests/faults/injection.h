// Failure injection at every flat call of a member: the member's calls are
// recorded with the journal, then the member runs again once per call, with that
// call failing (std::bad_alloc from the flat layer), on fresh state each time.
//
// A call that is not the first of its function in the member is reached by
// arming that function's failure at the counted call.
//
// A release (__remove_ref, pelto_string__destruct) may be made by a
// destructor, where a failure ends the process (destructors are noexcept), and
// so may the calls of a destroy callback (its __data), whose failure the flat
// layer passes on from the release that ran it. Those positions are first
// tried in a child process; the ones that end it there are skipped and counted.
#ifndef PELTO_TESTS_FAULTS_INJECTION_H
#define PELTO_TESTS_FAULTS_INJECTION_H

#include <pelto/testing.h>

#include <functional>
#include <string>
#include <vector>

namespace pelto_faults {

// The occurrence-th call (from 1) of a flat function within a member.
struct Position {
    std::string function;
    int occurrence = 1;
    bool inDestroyCallback = false;

    std::string text() const;
};

std::vector<Position> positionsOf(const std::vector<pelto::testing::JournalEntry>& calls);

// Arms a failure of the position's call, counted from now on.
void armAt(const Position& position);
// Clears armed failures.
void disarm();

// One run of a member on fresh state. run() makes the member's flat calls;
// afterFailure() checks what a failed run left, after failures are disarmed.
// State lives in what the functions capture, and goes with them.
struct Trial {
    std::function<void()> run;
    std::function<void()> afterFailure = [] {};
};
using Prepare = std::function<Trial()>;

struct Summary {
    int calls = 0;
    int injected = 0;
    int skippedInDestructors = 0;

    Summary& operator+=(const Summary& other);
};

// Runs the member once to record its calls, then once per call with that call
// failing. Expects each failure to reach the caller as std::bad_alloc, the
// registry locks to be free afterwards, afterFailure() to pass, and the flat
// layer's live objects to be as they were once the trial's state is gone.
Summary failEachCall(const std::string& member, const Prepare& prepare);

// Another thread converts an implementation and a foreign handle of every
// interface both ways, and connects a transfer proxy; the process aborts if that
// cannot finish (a registry lock left held).
void expectConversionsProceed();

// Prints the figures of a summary for the log.
void printSummary(const std::string& what, const Summary& summary);

}  // namespace pelto_faults

#endif  // PELTO_TESTS_FAULTS_INJECTION_H
