// Peer processes for the two-process tests: spawned with posix_spawn, spoken
// to by lines on their standard output (their reports on standard error come
// among them), ended by closing their standard input, always reaped within a
// bound.
#ifndef PELTO_TESTS_TRANSPORT_PROCESS_H
#define PELTO_TESTS_TRANSPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace transport_test {

using namespace std::chrono_literals;

// A private folder under the system's temporary folder, removed with what is in it.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it is
// not there.
long statusKiB(pid_t pid, const std::string& field);

class PeerProcess {
public:
    // Runs `program` with these arguments, in this process's environment with
    // `environment` ("NAME=value" each) in place of what it sets.
    PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {});
    // Ends it as finish() does, and kills it if it does not end in time.
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line it writes, without the newline; empty at the deadline or
    // at its end.
    std::string readLine(std::chrono::milliseconds timeout = 10s);
    // Reads lines until one starts with `prefix`; that line, or empty.
    std::string waitFor(const std::string& prefix, std::chrono::milliseconds timeout = 10s);
    // Writes a line to its input; false when it cannot.
    bool writeLine(const std::string& line);
    // Closes its input (its signal to end) and waits for it: its exit status,
    // or -1 when it was killed or did not end within the timeout (it is then
    // killed). Lines it writes on the way are kept for lines().
    int finish(std::chrono::milliseconds timeout = 10s);
    // Kills it with SIGKILL and reaps it.
    void kill();
    // Stops it with SIGSTOP and returns once every thread of it has stopped:
    // until then its other threads may still run (the signal stops them
    // through the one thread the kernel hands it to), and answer. False if
    // they have not within the timeout.
    bool stop(std::chrono::milliseconds timeout = 5s);

    const std::vector<std::string>& lines() const { return lines_; }
    pid_t pid() const { return pid_; }

private:
    bool reap(std::chrono::milliseconds timeout, int& status);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::vector<std::string> lines_;
    int status_ = -1;
};

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_PROCESS_H
