// The floor of an idle connection on a KJ event loop, beside transport/idle_alone:
//
//   pelto_idle_floor [<seconds>]
//
// Two processes over a socket pair, each with an event loop of its own whose
// timer wakes it once a second, the two half a second apart. At each wake a
// side reads what the other sent since (without waiting: the socket is not
// watched, so an arrival wakes nobody) and writes 160 bytes, about a ping and
// the answer to the other's. That is the least an idle client and board that
// hear from each other once a second can do on KJ's loop; the transport adds
// Cap'n Proto's messages and its own turns of the loop. Prints, per side, the
// CPU time per 5 s and the wake-ups (voluntary context switches) per second.
#include <fcntl.h>
#include <kj/async-io.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

double cpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

long wakeUps() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// One side, its first wake `offsetMs` after the start; its figures as a line.
std::string side(int fd, int seconds, const char* name, int offsetMs) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return std::string(name) + ": cannot make the socket non-blocking";
    auto io = kj::setupAsyncIo();
    kj::Timer& timer = io.provider->getTimer();
    timer.afterDelay(offsetMs * kj::MILLISECONDS).wait(io.waitScope);
    char out[160] = {};
    char in[4096];
    const long wakesBefore = wakeUps();
    const double cpuBefore = cpuMilliseconds();
    for (int i = 0; i < seconds; ++i) {
        timer.afterDelay(1 * kj::SECONDS).wait(io.waitScope);
        while (::read(fd, in, sizeof(in)) > 0) {
        }
        if (::write(fd, out, sizeof(out)) != static_cast<ssize_t>(sizeof(out))) {
            return std::string(name) + ": the write failed";
        }
    }
    const double cpu = cpuMilliseconds() - cpuBefore;
    const long wakes = wakeUps() - wakesBefore;
    char line[160];
    std::snprintf(line, sizeof(line), "%s: %.3f ms of CPU per 5 s, %.1f wake-ups per s\n", name,
                  cpu * 5 / seconds, static_cast<double>(wakes) / seconds);
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (argc > 2 || seconds < 1) {
        std::fprintf(stderr, "usage: pelto_idle_floor [<seconds, at least 1>]\n");
        return 2;
    }
    int pair[2];
    int report[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        std::perror("pelto_idle_floor");
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("pelto_idle_floor: fork");
        return 1;
    }
    if (child == 0) {
        ::close(pair[0]);
        ::close(report[0]);
        const std::string line = side(pair[1], seconds, "board side ", 500);
        const bool written = ::write(report[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pair[1]);
    ::close(report[1]);
    const std::string line = side(pair[0], seconds, "client side", 0);
    std::fputs(line.c_str(), stdout);
    char other[160];
    const ssize_t got = ::read(report[0], other, sizeof(other) - 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "pelto_idle_floor: the other side failed\n");
        return 1;
    }
    other[got] = '\0';
    std::fputs(other, stdout);
    return 0;
}
