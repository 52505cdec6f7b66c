// Spawning, reading and reaping peer processes.
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace transport_test {

TemporaryFolder::TemporaryFolder() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string, which holds the
    // real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "pelto-transport-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;  // mkdtemp makes it 0700
}

TemporaryFolder::~TemporaryFolder() {
    // The overload taking an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// The number after "field:" in the process's status. stol skips the leading blanks and stops at
// the unit, so "VmRSS:   1234 kB" gives 1234; -1 means that the file or the field was not found.
long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

PeerProcess::PeerProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment) {
    int input[2];
    int output[2];
    // Close-on-exec keeps the pipes' own descriptors out of the child; the copies dup2 makes below
    // stay open. A child that inherited the writing end of its own input would never see that
    // input close.
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);  // its reports, in order with its lines
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    // These pointers lead into the strings of argv, which must not change or go away before the
    // spawn.
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    std::vector<std::string> variables(environment);
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string given(*variable);
        const std::string name = given.substr(0, given.find('='));
        // The "=" is part of the comparison: for PATH the first five characters must be "PATH=",
        // so an entry for PATHS does not replace it.
        const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& entry) {
            return entry.compare(0, name.size() + 1, name + "=") == 0;
        });
        if (!replaced) variables.push_back(given);
    }
    std::vector<char*> environmentPointers;
    environmentPointers.reserve(variables.size() + 1);
    for (std::string& variable : variables) environmentPointers.push_back(variable.data());
    environmentPointers.push_back(nullptr);
    const int spawned =
        ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environmentPointers.data());
    // The child's ends are closed here next: while this process held the writing end of the
    // output, reading it would never reach the end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    input_ = input[1];
    output_ = output[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("posix_spawn failed");
    }
}

PeerProcess::~PeerProcess() { finish(5s); }

bool PeerProcess::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Lines already buffered are handed out before the clock or the pipe is looked at, so they come
// even with no time left. An empty result means a timeout, a closed output or an empty line.
std::string PeerProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            // Keeps each line handed out, including those waitFor passes over.
            lines_.push_back(line);
            return line;
        }
        if (output_ < 0) return {};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd ready{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the deadline decides.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(output_, chunk, sizeof(chunk));
        if (got <= 0) {
            ::close(output_);
            output_ = -1;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

std::string PeerProcess::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string line = readLine(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        if (line.rfind(prefix, 0) == 0) return line;
        // An empty line ends the wait only once the output is closed.
        if (line.empty() && output_ < 0) return {};
    }
    return {};
}

// Polls without blocking so that the timeout can be kept, and looks at least once even when it is
// zero.
bool PeerProcess::reap(std::chrono::milliseconds timeout, int& status) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) return true;
        if (done < 0 && errno != EINTR) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// Closing the input is what tells a peer to end. Later calls return the stored status, which is -1
// if the peer had to be killed or died of a signal.
int PeerProcess::finish(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return status_;
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
    // Keep what it says on the way out; reading also keeps it from blocking on a full pipe.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_ >= 0 && std::chrono::steady_clock::now() < deadline) {
        readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    }
    int status = 0;
    // Reading and reaping share one timeout: of 5 s, 2 s spent reading leave 3 s here.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!reap(std::max(left, std::chrono::milliseconds(0)), status)) {
        ::kill(pid_, SIGKILL);
        reap(5s, status);
        status_ = -1;
    } else {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Marks the child as reaped, so that no later signal goes to a process that was given the same
    // number.
    pid_ = -1;
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
    return status_;
}

// kill returns before the threads have all stopped, so each thread's state is polled. Nothing here
// resumes the process; finish would wait out its timeout and then kill it.
bool PeerProcess::stop(std::chrono::milliseconds timeout) {
    if (pid_ < 0 || ::kill(pid_, SIGSTOP) != 0) return false;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    const auto allStopped = [&] {
        std::error_code error;
        for (auto it = std::filesystem::directory_iterator(tasks, error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            std::ifstream stat(it->path() / "stat");
            std::string line;
            std::getline(stat, line);
            // In "42 (a) b) T 1" the last ")" is at 8, so the state is the T at 10.
            const auto name = line.rfind(')');  // the state follows the name, which may hold anything
            if (name == std::string::npos || name + 2 >= line.size()) continue;  // gone meanwhile
            const char state = line[name + 2];
            // Stopped, traced, zombie and dead threads run no more code; any other state means
            // waiting on.
            if (state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
        }
        // A listing that failed proves nothing, so it counts as not stopped yet.
        return !error;
    };
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!allStopped()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Ends the peer without closing its input first or reading what it still had to say; finish then
// returns -1.
void PeerProcess::kill() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    reap(5s, status);
    pid_ = -1;
    status_ = -1;
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    input_ = output_ = -1;
}

}  // namespace transport_test
