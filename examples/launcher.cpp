// The launcher: starts the board and the two clients as processes of their own
// (this program again, with --serve and --connect) talking over a Unix socket
// in a private folder, which is their working folder, or at --address (with
// the certificates of --certs for tls:, and each part in a network namespace
// of its own where it is given one, as on two machines), passes their lines on
// marked with the part they come from (diagnostics reports as sentences),
// reads their counts lines, and ends with the summary and the job's verdict in
// place of the parts' own.
//
// Every wait is bounded by the job's deadline. At the deadline, on SIGINT or
// SIGTERM, or when a part cannot be started, it kills and reaps every child;
// no child outlives it, and the folder goes with it. Killed itself (SIGKILL
// too), it leaves that to its parts: each is told by the kernel as its parent
// dies (PR_SET_PDEATHSIG), ends, and the last removes the folder. In the fault
// run it kills the chosen client with SIGKILL once that client says it has
// halted mid-job. A board that does not start ends the job with the board's
// own reason in place of the summary's tables. SIGUSR1 it passes on to the
// board, which prints its stats.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "c_client.h"
#include "counts.h"
#include "cpp_client.h"
#include "output.h"
#include "parts.h"
#include "summary.h"

extern char** environ;

namespace example {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReapTimeout = 5s;
// The parts get the job's bound, the launcher this much more: they end first
// (the board stops serving at its bound, and a client that has lost its board
// stops at once), and can still say how far they came.
constexpr auto kGrace = 1s;

// Signals reach the loop through a pipe.
int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int number) {
    const auto byte = static_cast<unsigned char>(number);
    const int saved = errno;
    if (::write(signalPipe[1], &byte, 1) < 0) {
        // The pipe is full: the loop has wake-ups enough.
    }
    errno = saved;
}

class SignalHandling {
public:
    SignalHandling() {
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
        ::signal(SIGPIPE, SIG_IGN);  // a closed output is not a reason to leave children behind
    }
    ~SignalHandling() {
        for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
        ::close(signalPipe[0]);
        ::close(signalPipe[1]);
    }
    SignalHandling(const SignalHandling&) = delete;
    SignalHandling& operator=(const SignalHandling&) = delete;

private:
    static constexpr std::array<int, 4> kSignals{SIGCHLD, SIGINT, SIGTERM, SIGUSR1};
    std::array<struct sigaction, 4> previous_{};
};

constexpr const char* kFolderPrefix = "pelto-job-";

// A folder only this user can enter, removed with what is in it.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(kFolderPrefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;  // mkdtemp makes it 0700
    }
    ~PrivateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct Child {
    std::string name;
    pid_t pid = -1;
    std::array<int, 2> streams{-1, -1};  // the read ends of its standard output and error
    std::array<std::string, 2> pending;  // a line not yet ended
    int status = 0;
    bool reaped = false;
    bool started = false;
    bool halted = false;  // it said so, and was killed on purpose
    std::optional<Counts> counts;

    bool done() const { return (pid < 0 || reaped) && streams[0] < 0 && streams[1] < 0; }
};

std::string howItEnded(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

class Launcher {
public:
    Launcher(const Options& options, const Job& job, std::string program)
        : options_(options),
          job_(job),
          program_(std::move(program)),
          output_(marker("job")),
          address_(options.address.empty() ? "unix:board" : options.address),  // unix:board: in the parts' folder
          timeout_(timeoutSeconds(options, job)),
          deadline_(Clock::now() + std::chrono::seconds(timeout_) + kGrace) {
        children_[0].name = "board";
        children_[1].name = kCppClientName;
        children_[2].name = C_CLIENT_NAME;
    }

    int run();

private:
    Child& board() { return children_[0]; }
    // The client the fault run kills; none without --kill-client.
    std::string victim() const {
        if (!options_.killClient) return {};
        return *options_.killClient == ClientKind::cpp ? kCppClientName : C_CLIENT_NAME;
    }
    bool isVictim(const Child& child) const { return child.name == victim(); }

    std::vector<std::string> partArguments(const Child& child) const;
    bool spawn(Child& child);
    bool startClients();
    void pump(std::chrono::milliseconds timeout);
    void read(Child& child, std::size_t stream);
    void onLine(Child& child, std::size_t stream, const std::string& line);
    void reapExited();
    void killAll();
    bool allDone() const;
    int boardDidNotStart(int failed);
    int failure(const std::string& what) {
        output_.failure(what);
        return 1;
    }

    const Options& options_;
    const Job& job_;
    const std::string program_;
    const Output output_;
    const SignalHandling signals_;
    const PrivateFolder folder_;
    const std::string address_;
    const int timeout_;
    const Clock::time_point deadline_;
    std::array<Child, 3> children_;
    bool boardServing_ = false;
    std::vector<std::string> boardFaults_;  // what the board said on its standard error before it served
    bool interrupted_ = false;
    std::map<std::string, Counts> boardByClient_;
};

// The parts run in the private folder: the certificates go by absolute paths.
std::vector<std::string> Launcher::partArguments(const Child& child) const {
    std::vector<std::string> arguments;
    const auto certificate = [this](const std::string& name) {
        return (std::filesystem::absolute(options_.certs) / name).string();
    };
    if (&child == &children_[0]) {
        arguments = {"--serve", address_};
        if (!options_.certs.empty()) {
            arguments.insert(arguments.end(), {"--cert", certificate("server.pem"), "--key", certificate("server.key"),
                                               "--client-ca", certificate("ca.pem")});
        }
    } else {
        arguments = {"--connect", address_, "--client", &child == &children_[1] ? "cpp" : "c"};
        if (isVictim(child)) arguments.emplace_back("--halt-mid-job");
        if (!options_.certs.empty()) {
            arguments.insert(arguments.end(),
                             {"--ca", certificate("ca.pem"), "--cert", certificate(child.name + ".pem"), "--key",
                              certificate(child.name + ".key")});
        }
        if (!options_.tls.serverName.empty()) {
            arguments.insert(arguments.end(), {"--server-name", options_.tls.serverName});
        }
    }
    if (&child == &children_[0] && options_.statsSeconds) {
        arguments.insert(arguments.end(), {"--stats", std::to_string(*options_.statsSeconds)});
    }
    for (std::string& argument : jobArguments(options_, job_)) arguments.push_back(std::move(argument));
    if (options_.sourcePositions) arguments.emplace_back("--source-positions");
    return arguments;
}

// A part given a network namespace runs under "ip netns exec", which enters
// it and runs the part in its own place: the process to reap and kill.
bool Launcher::spawn(Child& child) {
    const std::vector<std::string> arguments = partArguments(child);
    const std::string& netns = &child == &board() ? options_.boardNetns : options_.clientsNetns;
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
    argv.push_back(program_);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string shown = netns.empty() ? std::string() : "ip netns exec " + netns + " ";
    shown += std::filesystem::path(program_).filename().string();
    for (const std::string& argument : arguments) shown += " " + argument;
    output_.line("starting " + child.name + ": " + shown);

    std::array<std::array<int, 2>, 2> pipes{};
    if (::pipe2(pipes[0].data(), O_CLOEXEC) != 0) return false;
    if (::pipe2(pipes[1].data(), O_CLOEXEC) != 0) {
        ::close(pipes[0][0]);
        ::close(pipes[0][1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipes[0][1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipes[1][1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, folder_.path().c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> pointers;
    pointers.reserve(argv.size() + 1);
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    // This environment, with this process named as the part's launcher.
    std::string launcher = std::string(kLauncherVariable) + "=" + std::to_string(::getpid());
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (std::strncmp(*variable, launcher.c_str(), std::strlen(kLauncherVariable) + 1) != 0) {
            environment.push_back(*variable);
        }
    }
    environment.push_back(launcher.data());
    environment.push_back(nullptr);
    child.started = true;
    const int spawned =
        ::posix_spawnp(&child.pid, argv[0].c_str(), &actions, &attributes, pointers.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    for (std::size_t stream = 0; stream < 2; ++stream) {
        ::close(pipes[stream][1]);
        child.streams[stream] = pipes[stream][0];
        ::fcntl(child.streams[stream], F_SETFL, O_NONBLOCK);
    }
    if (spawned != 0) {
        child.pid = -1;
        for (int& stream : child.streams) {
            ::close(stream);
            stream = -1;
        }
        output_.failure("cannot start " + child.name + ": " + std::strerror(spawned));
        return false;
    }
    return true;
}

void Launcher::pump(std::chrono::milliseconds timeout) {
    std::vector<pollfd> ready{{signalPipe[0], POLLIN, 0}};
    std::vector<std::pair<Child*, std::size_t>> owners{{nullptr, 0}};
    for (Child& child : children_) {
        for (std::size_t stream = 0; stream < 2; ++stream) {
            if (child.streams[stream] < 0) continue;
            ready.push_back({child.streams[stream], POLLIN, 0});
            owners.emplace_back(&child, stream);
        }
    }
    if (::poll(ready.data(), ready.size(), static_cast<int>(timeout.count())) <= 0) return;
    if (ready[0].revents != 0) {
        unsigned char signal = 0;
        while (::read(signalPipe[0], &signal, 1) == 1) {
            if (signal == SIGINT || signal == SIGTERM) interrupted_ = true;
            // The board's stats, once it serves (it has its handler by then).
            if (signal == SIGUSR1 && boardServing_ && board().pid >= 0 && !board().reaped) ::kill(board().pid, SIGUSR1);
        }
    }
    for (std::size_t i = 1; i < ready.size(); ++i) {
        if (ready[i].revents != 0) read(*owners[i].first, owners[i].second);
    }
}

void Launcher::read(Child& child, std::size_t stream) {
    char buffer[65536];
    const ssize_t got = ::read(child.streams[stream], buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    std::string& pending = child.pending[stream];
    if (got <= 0) {  // its end: the last line may lack its newline
        ::close(child.streams[stream]);
        child.streams[stream] = -1;
        if (!pending.empty()) onLine(child, stream, std::exchange(pending, {}));
        return;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        onLine(child, stream, line);
    }
}

void Launcher::onLine(Child& child, std::size_t stream, const std::string& line) {
    const std::string prefix = marker(child.name);
    if (stream == 1) {
        printLine(stderr, prefix, line);  // reports the part has told as sentences
        if (&child == &board() && !boardServing_) boardFaults_.push_back(line);
        return;
    }
    std::string who;
    Counts counts;
    if (readCountsLine(line, who, counts)) {
        if (&child == &board() && who.rfind("board:", 0) == 0) {
            boardByClient_[who.substr(6)] = std::move(counts);
        } else if ((&child == &board() && who == "board") || who == child.name) {
            child.counts = std::move(counts);
        }
        return;
    }
    if (isVerdictLine(line)) return;  // the summary gives the job's
    printLine(stdout, prefix, line);
    if (&child == &board() && line.rfind(kServingLine, 0) == 0) boardServing_ = true;
    if (isVictim(child) && !child.halted && line.rfind(kHaltedLine, 0) == 0) {
        child.halted = true;
        ::kill(child.pid, SIGKILL);
        output_.line("killed " + child.name + " (process " + std::to_string(child.pid) +
                     ") with SIGKILL, mid-job, on purpose");
    }
}

void Launcher::reapExited() {
    for (Child& child : children_) {
        if (child.pid < 0 || child.reaped) continue;
        if (::waitpid(child.pid, &child.status, WNOHANG) == child.pid) child.reaped = true;
    }
}

// SIGKILL to every child still running, and each reaped within a bound.
void Launcher::killAll() {
    for (Child& child : children_) {
        if (child.pid >= 0 && !child.reaped) ::kill(child.pid, SIGKILL);
    }
    const auto until = Clock::now() + kReapTimeout;
    for (Child& child : children_) {
        while (child.pid >= 0 && !child.reaped && Clock::now() < until) {
            if (::waitpid(child.pid, &child.status, WNOHANG) == child.pid) {
                child.reaped = true;
            } else {
                std::this_thread::sleep_for(5ms);
            }
        }
        for (int& stream : child.streams) {
            if (stream >= 0) ::close(stream);
            stream = -1;
        }
    }
}

// Once the board serves, both clients start together, in the fault run too.
bool Launcher::startClients() {
    if (!boardServing_) return true;
    for (std::size_t i = 1; i < children_.size(); ++i) {
        Child& client = children_[i];
        if (client.started) continue;
        if (!spawn(client)) return false;
    }
    return true;
}

// No client ran, so nothing was counted: the summary says why, in the
// board's words, in place of its tables.
int Launcher::boardDidNotStart(int failed) {
    std::string why;
    for (const std::string& line : boardFaults_) {
        if (line.rfind("FAILED: ", 0) == 0) continue;  // "cannot serve at ... (reported above)"
        why += (why.empty() ? "" : " ") + line;
    }
    if (why.empty()) {
        for (const std::string& line : boardFaults_) why += (why.empty() ? "" : " ") + line.substr(8);
    }
    const std::string ended = board().reaped ? "it ended with " + howItEnded(board().status) : "it was stopped";
    printLine(stdout, "", "");  // a blank line before the summary, of no part
    output_.line("Summary of " + job_.source);
    failed += failure("the board did not start, so no client ran; " + ended +
                      (why.empty() ? std::string(" before it served") : ": " + why));
    return verdict(output_, failed);
}

bool Launcher::allDone() const {
    for (const Child& child : children_) {
        if (!child.done()) return false;
    }
    return true;
}

int Launcher::run() {
    if (options_.address.empty()) {
        output_.line(
            "The main job in three processes: a board and two clients over a Unix socket in a private folder, " +
            job_.source);
    } else {
        output_.line("The main job in three processes: a board and two clients over " + address_ +
                     (options_.certs.empty() ? "" : ", mutual TLS with the certificates of " + options_.certs) + ", " +
                     job_.source);
    }
    if (!options_.boardNetns.empty() || !options_.clientsNetns.empty()) {
        const auto where = [](const std::string& netns) {
            return netns.empty() ? std::string("this network namespace") : "network namespace " + netns;
        };
        output_.line("The board runs in " + where(options_.boardNetns) + ", the clients in " +
                     where(options_.clientsNetns));
    }
    if (options_.killClient) {
        output_.line("The fault run: both clients run at once, and " + victim() +
                     " is killed with SIGKILL once it has halted mid-job");
    }
    int failed = 0;
    if (!spawn(board())) return 1;
    while (!allDone()) {
        if (interrupted_) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) {
            failed += failure("the job did not end within " + std::to_string(timeout_) + " s and " +
                              std::to_string(kGrace.count()) + " s of grace: every part is killed");
            break;
        }
        pump(left);
        reapExited();
        if (!startClients()) {
            failed += 1;
            break;
        }
    }
    killAll();
    if (interrupted_) {
        output_.line("interrupted: every part is stopped");
        return 130;
    }

    if (!boardServing_) return boardDidNotStart(failed);
    JobRun run{job_, true, board().counts, boardByClient_, {}};
    for (Child& child : children_) {
        if (&child == &board() || child.pid < 0) continue;
        const bool victim = isVictim(child);
        const bool killedOnPurpose =
            victim && child.halted && WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGKILL;
        if (victim && !killedOnPurpose) {
            failed += failure(child.name + " was to be killed mid-job, but ended with " + howItEnded(child.status));
        } else if (!victim && !WIFEXITED(child.status)) {
            failed += failure(child.name + " ended with " + howItEnded(child.status));
        }
        run.clients.push_back({child.name, child.counts, killedOnPurpose});
    }
    if (board().pid >= 0 && !WIFEXITED(board().status)) {
        failed += failure("the board ended with " + howItEnded(board().status));
    }
    failed += summarize(run, output_);
    return verdict(output_, failed);
}

}  // namespace

int runLauncher(const Options& options, const Job& job, const std::string& program) {
    return Launcher(options, job, program).run();
}

namespace {

pid_t launcherProcess = 0;       // the launcher this part follows; 0 when none
char launchersFolder[PATH_MAX];  // its folder, this part's working folder; empty when it is not one

// rmdir alone: safe in a signal handler, and never removes what is in it.
void removeFolderIfEmpty() {
    if (launchersFolder[0] != '\0') ::rmdir(launchersFolder);
}

extern "C" void onLauncherGone(int) {
    removeFolderIfEmpty();
    ::_exit(128 + SIGTERM);
}

}  // namespace

void followLauncher(Part part) {
    const char* const named = std::getenv(kLauncherVariable);
    if (named == nullptr) return;
    pid_t launcher = 0;
    const char* const end = named + std::strlen(named);
    if (std::from_chars(named, end, launcher).ptr != end || launcher <= 1) return;
    launcherProcess = launcher;
    // The launcher's folder by its name: a part run by hand in some other
    // working folder never touches it.
    if (::getcwd(launchersFolder, sizeof launchersFolder) == nullptr ||
        std::filesystem::path(launchersFolder).filename().string().rfind(kFolderPrefix, 0) != 0) {
        launchersFolder[0] = '\0';
    }
    if (part == Part::client) {
        struct sigaction gone {};
        gone.sa_handler = onLauncherGone;
        sigemptyset(&gone.sa_mask);
        ::sigaction(SIGTERM, &gone, nullptr);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The launcher may have gone before the line above: then nothing would tell.
    if (::getppid() != launcher) {
        std::fprintf(stderr, "FAILED: the launcher (process %d) that started this part is gone\n",
                     static_cast<int>(launcher));
        removeFolderIfEmpty();
        std::_Exit(1);
    }
}

void leaveLaunchersFolder() {
    if (launcherProcess != 0 && ::getppid() != launcherProcess) removeFolderIfEmpty();
}

bool startedByLauncher() { return launcherProcess != 0; }

}  // namespace example
