#include "locked_operations.h"

#if defined(__linux__) && defined(__x86_64__)

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>

namespace pelto_bench {
namespace {

// The counted call runs from the first instruction of countedCall to the first
// of countedEnd.
[[gnu::noinline]] void countedEnd() { asm volatile("" ::: "memory"); }

[[gnu::noinline]] void countedCall(const Step& step) {
    step();
    countedEnd();
}

// Whether the instruction starting at code locks the bus: a LOCK prefix among
// its legacy prefixes, or XCHG (0x86, 0x87) with a memory operand.
bool locks(const unsigned char* code) {
    std::size_t i = 0;
    bool lockPrefix = false;
    for (; i < 14; ++i) {
        const unsigned char byte = code[i];
        if (byte == 0xF0) {
            lockPrefix = true;
        } else if (byte != 0xF2 && byte != 0xF3 && byte != 0x2E && byte != 0x36 && byte != 0x3E && byte != 0x26 &&
                   byte != 0x64 && byte != 0x65 && byte != 0x66 && byte != 0x67) {
            break;
        }
    }
    if (lockPrefix) return true;
    if ((code[i] & 0xF0) == 0x40) ++i;  // REX
    return (code[i] == 0x86 || code[i] == 0x87) && (code[i + 1] >> 6) != 3;
}

bool readCode(pid_t child, std::uint64_t address, unsigned char (&code)[16]) {
    for (std::size_t word = 0; word < 2; ++word) {
        errno = 0;
        const long value =
            ptrace(PTRACE_PEEKTEXT, child, reinterpret_cast<void*>(address + 8 * word), nullptr);  // NOLINT
        if (errno != 0) return false;
        std::memcpy(code + 8 * word, &value, 8);
    }
    return true;
}

// Waits for the child's next stop; false once it has ended (and is reaped).
bool stopped(pid_t child, int signal, bool& ended) {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    ended = !WIFSTOPPED(status);
    return !ended && WSTOPSIG(status) == signal;
}

long countInChild(pid_t child, bool& ended) {
    if (!stopped(child, SIGSTOP, ended)) return -1;
    const auto begin = reinterpret_cast<std::uint64_t>(&countedCall);  // NOLINT: an address to compare
    const auto end = reinterpret_cast<std::uint64_t>(&countedEnd);     // NOLINT
    constexpr long kStepLimit = 5'000'000;
    bool counting = false;
    long locked = 0;
    for (long steps = 0; steps < kStepLimit; ++steps) {
        user_regs_struct registers{};
        if (ptrace(PTRACE_GETREGS, child, nullptr, &registers) != 0) return -1;
        if (registers.rip == begin) counting = true;
        if (registers.rip == end && counting) return locked;
        if (counting) {
            unsigned char code[16];
            if (!readCode(child, registers.rip, code)) return -1;
            if (locks(code)) ++locked;
        }
        if (ptrace(PTRACE_SINGLESTEP, child, nullptr, nullptr) != 0) return -1;
        if (!stopped(child, SIGTRAP, ended)) return -1;
    }
    return -1;
}

}  // namespace

long lockedOperations(const MakeStep& make) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
        // As in main: counted as in a threaded program, whatever fork left.
        std::thread([] {}).join();
        const Step step = make();
        step();
        step();
        raise(SIGSTOP);
        countedCall(step);
        _exit(0);
    }
    bool ended = false;
    const long locked = countInChild(child, ended);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return locked;
}

}  // namespace pelto_bench

#else

namespace pelto_bench {
long lockedOperations(const MakeStep&) { return -1; }
}  // namespace pelto_bench

#endif
