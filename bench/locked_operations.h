// The locked read-modify-write instructions one operation makes: the atomic
// reference counts, compare-and-swaps and lock words it touches, the costs a
// crossing cannot avoid once the contract asks for them. A count, not a time,
// so it is the same on every x86-64 machine.
#ifndef PELTO_BENCH_LOCKED_OPERATIONS_H
#define PELTO_BENCH_LOCKED_OPERATIONS_H

#include <functional>

namespace pelto_bench {

// A step, as the benchmarks define it: make() builds what the operation needs
// and returns the callable that does it once.
using Step = std::function<void()>;
using MakeStep = std::function<Step()>;

// Runs make() in a child process, calls the step twice (so that lazy binding
// and first-use work are done), then single-steps one more call under ptrace
// and counts the instructions with a LOCK prefix or an XCHG with memory (which
// locks without one). Returns -1 where that is not possible: not x86-64 Linux,
// ptrace refused (some containers), or the child failed.
long lockedOperations(const MakeStep& make);

}  // namespace pelto_bench

#endif  // PELTO_BENCH_LOCKED_OPERATIONS_H
