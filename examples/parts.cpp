// The board alone, one client alone, and all three in one process.
#include "parts.h"

#include <pelto/testing.h>
#include <pelto/transport.h>
#include <quar/sds_testing.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board/board.h"
#include "c_client.h"
#include "counts.h"
#include "cpp_client.h"
#include "output.h"
#include "summary.h"

namespace example {

namespace {

// SIGINT or SIGTERM asks the board to stop: it stops serving, which removes
// its socket, and ends. SIGUSR1 asks for its stats, which the board's main
// thread prints, not the handler.
volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t statsRequested = 0;

void requestStop(int) { stopRequested = 1; }
void requestStats(int) { statsRequested = 1; }

// "512 B", "1.5 KiB", "64.0 GiB".
std::string bytesText(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    auto value = static_cast<double>(bytes);
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

// The board's transport in one line: its clients, their calls and workers,
// what they leave unread and hold, and what was refused or missed since the
// start.
std::string statsLine(const pelto_transport_stats_t& stats) {
    const auto count = [](std::uint64_t n) { return std::to_string(n); };
    return "stats: " + count(stats.clients) + " client(s) on " + count(stats.connection_count) +
           " connection(s); calls " + count(stats.calls_in_progress) + " in progress, " + count(stats.calls_waiting) +
           " waiting for a worker, " + count(stats.calls_to_peers) + " to clients; workers " +
           count(stats.workers_held) + " held of " + count(stats.worker_threads) + "; bytes " +
           bytesText(stats.bytes_unread_by_peers) + " unread by clients, " + bytesText(stats.bytes_received_unread) +
           " received unread; budget " + bytesText(stats.budget_used_bytes) + " of " +
           bytesText(stats.budget_limit_bytes) + "; since the start " + count(stats.calls) + " call(s), " +
           count(stats.calls_refused + stats.calls_refused_for_arguments) + " refused, " +
           count(stats.heartbeats_missed) + " heartbeat(s) missed";
}

// --stats and SIGUSR1: a line every so many seconds, and the whole snapshot,
// in the text form a site would serve, when asked.
class StatsPrinter {
public:
    StatsPrinter(pelto_transport_server_t* server, const Output& output, std::optional<int> everySeconds)
        : server_(server), output_(output), every_(everySeconds) {
        pelto_transport_stats_init(&stats_);
        if (every_) next_ = std::chrono::steady_clock::now() + std::chrono::seconds(*every_);
    }
    ~StatsPrinter() { pelto_transport_stats_free(&stats_); }
    StatsPrinter(const StatsPrinter&) = delete;
    StatsPrinter& operator=(const StatsPrinter&) = delete;

    // Prints what is due.
    void tick() {
        const auto now = std::chrono::steady_clock::now();
        if (every_ && now >= next_) {
            next_ += std::chrono::seconds(*every_);
            if (pelto_transport_server_stats(server_, &stats_) == 1) output_.line(statsLine(stats_));
        }
        if (statsRequested == 0) return;
        statsRequested = 0;
        if (pelto_transport_server_stats(server_, &stats_) != 1) return;
        std::string text(pelto_transport_stats_text(&stats_, nullptr, 0), '\0');
        pelto_transport_stats_text(&stats_, text.data(), text.size() + 1);
        output_.line("stats of " + std::string(stats_.address) + ", as a site would serve them:");
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) output_.line(line);
    }

private:
    pelto_transport_server_t* const server_;
    const Output& output_;
    const std::optional<int> every_;
    std::chrono::steady_clock::time_point next_;
    pelto_transport_stats_t stats_;
};

// Waits as pelto_transport_server_wait does, in slices, so that a signal is
// seen within one; the stats due are printed between them.
bool waitForClients(pelto_transport_server_t* server, int clients, int timeoutSeconds, StatsPrinter& stats) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    constexpr int kSliceMs = 100;
    while (stopRequested == 0) {
        if (pelto_transport_server_wait(server, clients, kSliceMs) == 1) return true;
        stats.tick();
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
}

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 10000;
// --reconnect: how often a client tries to connect to its board's address,
// at the first connect as after a loss, and how long one try may take.
constexpr auto kReconnectEvery = std::chrono::milliseconds(200);
constexpr auto kReconnectTimeout = std::chrono::milliseconds(1000);

// The transport's options with this part's TLS files; they point into
// `files`, which must outlive the serve or connect.
pelto_transport_options_t transportOptions(const TlsFiles& files, bool board) {
    pelto_transport_options_t options;
    pelto_transport_options_init(&options);
    const auto field = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
    options.tls_certificate = field(files.certificate);
    options.tls_private_key = field(files.key);
    options.tls_trusted_ca = field(board ? files.clientCa : files.ca);
    options.tls_server_name = board ? nullptr : field(files.serverName);
    return options;
}

// The subject of the certificate of the client whose call this thread serves.
std::string caller() {
    const char* const identity = pelto_transport_peer_identity();
    return identity != nullptr ? identity : "";
}

const char* clientName(ClientKind kind) { return kind == ClientKind::cpp ? kCppClientName : C_CLIENT_NAME; }

BoardOptions boardOptions(const Job& job, bool verbose, const Output& output) {
    BoardOptions options;
    options.failFirstTransferOf = job.failingSizes();
    if (verbose) options.log = [output](const std::string& line) { output.line(line); };
    options.caller = caller;
    return options;
}

// What a client's callbacks reach.
struct ClientContext {
    ClientContext(const Output& out, std::string label, int timeout)
        : output(out),
          progress(out),
          name(std::move(label)),
          timeoutSeconds(timeout),
          deadline(Clock::now() + std::chrono::seconds(timeout)) {}

    const Output& output;
    Progress progress;
    std::string name;
    int timeoutSeconds;
    Clock::time_point deadline;                      // the bound of the whole run
    std::string address;                             // the board's, across processes
    pelto_transport_options_t transport{};           // with the client's TLS files, for every connect
    int reconnectSeconds = 0;                        // --reconnect: how long to wait for a board
    pelto_transport_client_t* connection = nullptr;  // until the client lets go
};

// Until the client lets go, whether its connection to the board is open.
int boardReachable(void* context) {
    const auto& client = *static_cast<ClientContext*>(context);
    return client.connection != nullptr && pelto_transport_client_is_connected(client.connection) == 1 ? 1 : 0;
}

void showProgress(void* context, int done, int total) {
    static_cast<ClientContext*>(context)->progress.show(done, total);
}

// Disconnecting gives back everything the board held of this process. (A
// final pelto_transport_settle would do as well, but leaves the board a task
// in flight as it stops.)
void disconnect(void* context) {
    auto& client = *static_cast<ClientContext*>(context);
    pelto_transport_disconnect(std::exchange(client.connection, nullptr));
}

std::string sentences(const std::vector<quar::sds::testing::Report>& reports) {
    std::string text;
    for (const quar::sds::testing::Report& report : reports) {
        text += (text.empty() ? "" : " ") +
                reportSentence(report.tag, report.code, report.message, report.function, report.file, report.line);
    }
    return text;
}

std::string tries(int count) { return std::to_string(count) + (count == 1 ? " try" : " tries"); }

// --reconnect: tries to connect to the board every 200 ms until one try
// succeeds, --reconnect's seconds have passed or the run's bound has come.
// Says once that it waits, in a line that begins with `why`: before the
// first try after a loss, after a first try that failed at the first connect.
// Every failed try makes a report; only the last is told, with the count.
enum class Waiting { lostBoard, firstConnect };

bool connectWithin(ClientContext& client, Waiting waiting) {
    using std::chrono::milliseconds;
    const Clock::time_point start = Clock::now();
    const Clock::time_point until = std::min(start + std::chrono::seconds(client.reconnectSeconds), client.deadline);
    const auto waited = [&start] {
        return std::to_string(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()) + " ms";
    };
    const std::string why = waiting == Waiting::lostBoard ? "lost the board at " + client.address
                                                          : "no board at " + client.address + " yet";
    bool said = false;
    const auto sayWaiting = [&] {
        if (std::exchange(said, true)) return;
        const auto wait = std::chrono::ceil<std::chrono::seconds>(until - start);
        client.output.line(why + "; waiting up to " + std::to_string(wait.count()) + " s for a board there");
    };
    if (until <= start) {
        client.output.line(why + "; the run's bound of " + std::to_string(client.timeoutSeconds) +
                           " s leaves no time to wait for one");
        return false;
    }
    if (waiting == Waiting::lostBoard) sayWaiting();
    int count = 0;
    std::vector<quar::sds::testing::Report> reports;
    for (Clock::time_point now = start; now < until; now = Clock::now()) {
        const milliseconds left = std::chrono::duration_cast<milliseconds>(until - now);
        const auto timeoutMs =
            static_cast<pelto__int_t>(std::max<milliseconds::rep>(1, std::min(left, kReconnectTimeout).count()));
        ++count;
        quar::sds::testing::startCapture();
        pelto_transport_client_t* const connection =
            pelto_transport_connect_with_options(client.address.c_str(), timeoutMs, &client.transport);
        reports = quar::sds::testing::stopCapture();
        if (connection != nullptr) {
            if (!reports.empty()) client.output.line(sentences(reports));
            client.connection = connection;
            if (waiting == Waiting::lostBoard) {
                client.output.line("connected to " + client.address + " again after " + tries(count) + " in " +
                                   waited());
            } else if (said) {
                client.output.line("found a board at " + client.address + " after " + tries(count) + " in " + waited());
            }
            return true;
        }
        sayWaiting();
        std::this_thread::sleep_until(std::min(now + kReconnectEvery, until));
    }
    std::string line = "no board at " + client.address + " after " + tries(count) + " in " + waited();
    if (!reports.empty()) line += "; the last: " + sentences(reports);
    client.output.line(line);
    return false;
}

// --reconnect: closes the lost connection, which gives back everything the
// board held of this process, then waits for a new board at the address.
int reconnect(void* context) {
    auto& client = *static_cast<ClientContext*>(context);
    pelto_transport_disconnect(std::exchange(client.connection, nullptr));
    return connectWithin(client, Waiting::lostBoard) ? 1 : 0;
}

// The first connect: one try within the connect timeout, its failure
// reported as it comes; with --reconnect, a board that is not there yet is
// waited for as a lost one is.
bool connectFirst(ClientContext& client) {
    if (client.reconnectSeconds == 0) {
        client.connection =
            pelto_transport_connect_with_options(client.address.c_str(), kConnectTimeoutMs, &client.transport);
        return client.connection != nullptr;
    }
    return connectWithin(client, Waiting::firstConnect);
}

// The fault run's point: hands over the counts so far, says so, and waits to
// be killed, with whatever is crossing to the board at that moment. Not killed
// in time, it ends the process.
[[noreturn]] void haltMidJob(void* context, const job_report* soFar) {
    const auto& client = *static_cast<ClientContext*>(context);
    client.output.line(countsLine(client.name, clientCounts(*soFar)));
    client.output.line(std::string(kHaltedLine) + ": a session open and a bitmap partly sent; waiting to be killed");
    std::this_thread::sleep_for(std::chrono::seconds(client.timeoutSeconds));
    client.output.failure("not killed within " + std::to_string(client.timeoutSeconds) + " s");
    std::_Exit(1);
}

job_options clientOptions(const Job& job, const std::string& linePrefix, bool verbose, ClientContext& context) {
    job_options options{};
    options.job = job.description();
    options.line_prefix = linePrefix.c_str();
    options.verbose = verbose ? 1 : 0;
    options.progress = verbose ? nullptr : showProgress;
    options.context = &context;
    return options;
}

job_report runClientOf(ClientKind kind, const job_options& options) {
    if (kind == ClientKind::cpp) return runCppClient(options);
    job_report report{};
    c_client_run(&options, &report);
    return report;
}

}  // namespace

// What the board let go of for a client that did not finish its job with it
// (it went away mid-job, or was still at it at the bound); empty for one
// that did.
std::string unfinished(const std::string& client, const ClientTally& tally) {
    if (tally.sessionsLeftOpen == 0 && tally.bitmapsUnfinished == 0 && tally.listenersLeft == 0) return {};
    return client + " did not finish its job: the board let go of its " + std::to_string(tally.sessionsLeftOpen) +
           " open session(s), " + std::to_string(tally.bitmapsUnfinished) + " unfinished bitmap(s) and " +
           std::to_string(tally.listenersLeft) + " status listener(s)";
}

int runBoard(const Options& options, const Job& job) {
    const Output output;
    // From before the socket exists: stopped by a signal, the board removes it.
    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGINT, &stop, nullptr);
    ::sigaction(SIGTERM, &stop, nullptr);
    struct sigaction statsAsked {};
    statsAsked.sa_handler = requestStats;
    sigemptyset(&statsAsked.sa_mask);
    statsAsked.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &statsAsked, nullptr);
    std::shared_ptr<Board> board = Board::start(boardOptions(job, options.verbose(), output));
    output.line("in low power until a client wakes it");

    pelto_transfer_t* const transfer = pelto_transfer__connect();  // the board's own, just registered
    const pelto_transport_options_t serving = transportOptions(options.tls, true);
    pelto_transport_server_t* const server =
        pelto_transport_serve_with_options(options.address.c_str(), transfer, &serving);
    pelto_transfer__remove_ref(transfer);
    if (server == nullptr) {
        output.failure("cannot serve at " + options.address + " (reported above)");
        leaveLaunchersFolder();
        return 1;
    }
    const int timeout = timeoutSeconds(options, job);
    const std::string clients = std::to_string(options.clients) + " client(s)";
    output.line(kServingLine + std::string(pelto_transport_server_address(server)) + " until " + clients +
                " have come and gone");
    bool served = false;
    {
        StatsPrinter stats(server, output, options.statsSeconds);
        served = waitForClients(server, options.clients, timeout, stats);
    }
    if (served) {
        output.line(clients + " came and went; the transport gave back everything they held");
    } else if (stopRequested != 0) {
        output.failure("stopped by a signal before " + clients + " came and went");
    } else {
        output.failure(clients + " did not come and go within " + std::to_string(timeout) + " s");
    }
    pelto_transport_server_stop(server);
    board->stop();

    // Alone, the board judges its clients' ends too; under the launcher, the
    // launcher's summary does, which knows the client it killed on purpose.
    int unfinishedClients = 0;
    for (const std::string& client : board->clients()) {
        const ClientTally tally = board->tally(client);
        output.line(countsLine("board:" + client, tallyCounts(tally)));
        const std::string account = unfinished(client, tally);
        if (!account.empty() && !startedByLauncher()) {
            output.failure(account);
            ++unfinishedClients;
        }
    }
    Counts counts = boardCounts(*board);
    counts[key::served] = served ? 1 : 0;
    board.reset();
    const long alive = pelto::testing::liveCounts().total();
    counts[key::alive] = alive;
    if (alive != 0) output.failure(std::to_string(alive) + " flat object(s) left alive in this process");
    output.line(countsLine("board", counts));
    leaveLaunchersFolder();
    return verdict(output, (served ? 0 : 1) + unfinishedClients + (alive == 0 ? 0 : 1));
}

int runClient(const Options& options, const Job& job) {
    const Output output;
    const std::string name = clientName(*options.client);
    ClientContext context(output, name, timeoutSeconds(options, job));
    context.address = options.address;
    context.transport = transportOptions(options.tls, false);
    context.reconnectSeconds = options.reconnectSeconds.value_or(0);
    if (!connectFirst(context)) {
        output.failure("cannot connect to " + options.address + " (reported above)");
        return 1;
    }
    output.line("connected to " + options.address);

    job_options clientJob = clientOptions(job, output.prefix(), options.verbose(), context);
    clientJob.let_go = disconnect;
    clientJob.board_reachable = boardReachable;
    if (options.haltMidJob) clientJob.mid_job = haltMidJob;
    if (options.reconnectSeconds) clientJob.reconnect = reconnect;
    const job_report report = runClientOf(*options.client, clientJob);
    disconnect(&context);  // if the client did not

    const long alive = pelto::testing::liveCounts().total();
    output.line("disconnected; flat objects alive in this process: " + std::to_string(alive));
    if (alive != 0) output.failure(std::to_string(alive) + " flat object(s) left alive in this process");
    Counts counts = clientCounts(report);
    counts[key::alive] = alive;
    output.line(countsLine(name, counts));
    return verdict(output, report.failures + (alive == 0 ? 0 : 1));
}

int runOneProcess(const Options& options, const Job& job) {
    const bool verbose = options.verbose();
    const Output boardOutput(marker("board"));
    const Output jobOutput(marker("job"));
    jobOutput.line("The main job in one process: a board and two clients through pelto.common, " + job.source);
    std::shared_ptr<Board> board = Board::start(boardOptions(job, verbose, boardOutput));
    boardOutput.line("registered as the transfer server (ITransfer::RegisterServer); in low power until woken");

    JobRun run{job, false, {}, {}, {}};
    for (const ClientKind kind : {ClientKind::cpp, ClientKind::c}) {
        const std::string name = clientName(kind);
        const Output output(marker(name));
        ClientContext context(output, name, JOB_TIMEOUT_SECONDS);
        const job_report report = runClientOf(kind, clientOptions(job, output.prefix(), verbose, context));
        run.clients.push_back({name, clientCounts(report), false});
    }

    board->stop();
    boardOutput.line("worker joined, server withdrawn (ITransfer::UnregisterServer)");
    run.board = boardCounts(*board);
    for (const std::string& client : board->clients()) run.boardByClient[client] = tallyCounts(board->tally(client));
    board.reset();
    (*run.board)[key::alive] = pelto::testing::liveCounts().total();
    return verdict(jobOutput, summarize(run, jobOutput));
}

}  // namespace example
