// The floors of an idle connection, beside transport/idle_alone:
//
//   pelto_idle_floor loop|capnp [<seconds>]
//
// Two processes over a socket pair, a client side and a board side, each with
// a KJ event loop of its own; the client side hears from the board once a
// second, as the transport's heartbeat does.
//
// loop:  each side's timer wakes it once a second, the two half a second
//        apart; it reads what the other sent since (without waiting: the
//        socket is not watched, so an arrival wakes nobody) and writes 160
//        bytes, about a ping and the answer to the other's. The least two
//        processes that hear from each other once a second can do on KJ's
//        loop.
// capnp: Cap'n Proto RPC the plain way, wire.capnp's Peer: the client side
//        calls the board's ping() once a second and the board answers at once.
//
// Prints, per side, the CPU time per 5 s and the wake-ups (voluntary context
// switches) per second, measured from the first second on.
#include <capnp/rpc-twoparty.h>
#include <fcntl.h>
#include <kj/async-io.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "wire.capnp.h"

namespace {

namespace wire = pelto::wire;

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

// What a side used from its construction on, as a line.
class Usage {
public:
    Usage() : cpu_(cpuMilliseconds()), wakes_(wakeUps()) {}
    std::string line(const char* name, int seconds) const {
        char text[160];
        std::snprintf(text, sizeof(text), "%s: %.3f ms of CPU per 5 s, %.1f wake-ups per s\n", name,
                      (cpuMilliseconds() - cpu_) * 5 / seconds, static_cast<double>(wakeUps() - wakes_) / seconds);
        return text;
    }

private:
    double cpu_;
    long wakes_;
};

std::string loopSide(int fd, int seconds, const char* name, int offsetMs) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return std::string(name) + ": cannot make the socket non-blocking\n";
    auto io = kj::setupAsyncIo();
    kj::Timer& timer = io.provider->getTimer();
    timer.afterDelay(offsetMs * kj::MILLISECONDS).wait(io.waitScope);
    char out[160] = {};
    char in[4096];
    const Usage usage;
    for (int i = 0; i < seconds; ++i) {
        timer.afterDelay(1 * kj::SECONDS).wait(io.waitScope);
        while (::read(fd, in, sizeof(in)) > 0) {}
        if (::write(fd, out, sizeof(out)) != static_cast<ssize_t>(sizeof(out))) {
            return std::string(name) + ": the write failed\n";
        }
    }
    return usage.line(name, seconds);
}

class Pinged final : public wire::Peer::Server {
public:
    explicit Pinged(kj::Maybe<Usage>& usage) : usage_(usage) {}
    kj::Promise<void> ping(PingContext) override {
        if (usage_ == nullptr) usage_ = Usage();  // from the first ping on
        return kj::READY_NOW;
    }

private:
    kj::Maybe<Usage>& usage_;
};

std::string capnpBoard(int fd, int seconds, const char* name) {
    auto io = kj::setupAsyncIo();
    auto stream = io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
    kj::Maybe<Usage> usage;
    capnp::TwoPartyClient rpc(*stream, kj::heap<Pinged>(usage), capnp::rpc::twoparty::Side::SERVER);
    rpc.onDisconnect().wait(io.waitScope);
    KJ_IF_MAYBE (used, usage) {
        return used->line(name, seconds);
    }
    return std::string(name) + ": no ping came\n";
}

std::string capnpClient(int fd, int seconds, const char* name) {
    auto io = kj::setupAsyncIo();
    auto stream = io.lowLevelProvider->wrapSocketFd(fd, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
    capnp::TwoPartyClient rpc(*stream);
    auto board = rpc.bootstrap().castAs<wire::Peer>();
    kj::Timer& timer = io.provider->getTimer();
    board.pingRequest().send().wait(io.waitScope);
    const Usage usage;
    for (int i = 0; i < seconds; ++i) {
        timer.afterDelay(1 * kj::SECONDS).wait(io.waitScope);
        board.pingRequest().send().wait(io.waitScope);
    }
    return usage.line(name, seconds);
}

}  // namespace

int main(int argc, char** argv) try {
    const bool capnp = argc > 1 && std::strcmp(argv[1], "capnp") == 0;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (argc < 2 || argc > 3 || (!capnp && std::strcmp(argv[1], "loop") != 0) || seconds < 1) {
        std::fprintf(stderr, "usage: pelto_idle_floor loop|capnp [<seconds, at least 1>]\n");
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
        const std::string line =
            capnp ? capnpBoard(pair[1], seconds, "board side ") : loopSide(pair[1], seconds, "board side ", 500);
        const bool written = ::write(report[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pair[1]);
    ::close(report[1]);
    const std::string line =
        capnp ? capnpClient(pair[0], seconds, "client side") : loopSide(pair[0], seconds, "client side", 0);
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
} catch (const std::exception& error) {
    std::fprintf(stderr, "pelto_idle_floor: %s\n", error.what());
    return 1;
}
