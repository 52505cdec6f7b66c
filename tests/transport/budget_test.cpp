// What a process holds for its peers stays within its budget (max_bytes_total)
// and each connection's bound (max_bytes_per_connection), plus a slack, under
// the attacks that made it grow without bound: messages announced large and
// left unfinished, answers a peer does not read, and requests a caller
// queues for a server that has stopped. Each is measured as the resident
// memory of a process of its own, confined, while another client is served.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/transport.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "process.h"
#include "raw_peer.h"
#include "raw_socket.h"
#include "serving.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using ::testing::HasSubstr;

constexpr long kMiB = 1024;  // in KiB, as /proc counts
constexpr std::int64_t kMiBytes = std::int64_t{1} << 20;

// What a byte the program touches costs in resident memory, and what the
// allocator keeps of its own: under AddressSanitizer a shadow and redzones,
// and the quarantine of what is freed (16 MiB, measured()); under
// ThreadSanitizer a shadow four times its size.
#if defined(__SANITIZE_THREAD__)
constexpr long kTouched = 6;
constexpr long kAllocatorKiB = 0;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long kTouched = 2;
constexpr long kAllocatorKiB = 16 * 1024;
#else
constexpr long kTouched = 1;
constexpr long kAllocatorKiB = 0;
#endif
// What a process holds beyond its budget and bounds, for the measures here:
// its connections' fixed costs, the buffers of its loops, and the memory its
// allocator keeps of what it has freed (the most it held at once).
constexpr long kSlackKiB = 24 * kMiB;

// The environment of a peer measured: under AddressSanitizer a quarantine of
// 16 MiB in place of 256, which would keep what the peer frees resident,
// whatever it holds.
std::vector<std::string> measured() {
#if defined(__SANITIZE_ADDRESS__)
    const char* const given = std::getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (given != nullptr ? std::string(given) + ":" : "") +
            "quarantine_size_mb=16"};
#else
    return {};
#endif
}

// Confined well above what the budget allows, so that a fault shows as a
// figure rather than taking the machine with it.
constexpr long long kMemoryCap = 3LL << 30;

std::string bounds(std::initializer_list<std::pair<const char*, std::int64_t>> items) {
    std::string text;
    for (const auto& [name, value] : items)
        text += (text.empty() ? "" : ",") + std::string(name) + "=" + std::to_string(value);
    return text;
}

// Reads what a peer says while a test runs: a peer whose reports nobody reads
// blocks on them.
class Reader {
public:
    explicit Reader(PeerProcess& peer)
        : thread_([this, &peer] {
              while (going_) peer.readLine(5ms);
          }) {}
    ~Reader() { stop(); }
    void stop() {
        going_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> going_{true};
    std::thread thread_;
};

int countLines(const std::vector<std::string>& lines, const std::string& what) {
    return static_cast<int>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(what) != std::string::npos; }));
}

// A client of the board, in this process, whose calls must be answered while
// the board is under attack.
class GoodClient {
public:
    GoodClient(const std::string& path, std::int64_t maxMessage) {
        pelto_transport_options_t options;
        pelto_transport_options_init(&options);
        options.max_message_bytes = maxMessage;
        options.max_bytes_per_connection = std::max<std::int64_t>(options.max_bytes_per_connection, maxMessage);
        options.max_bytes_total = std::max<std::int64_t>(options.max_bytes_total, 2 * maxMessage);
        options.call_timeout_ms = 10000;
        client_ = pelto_transport_connect_with_options(("unix:" + path).c_str(), 5000, &options);
        if (client_ != nullptr) transfer_ = pelto_transport_client_transfer(client_);
    }
    ~GoodClient() {
        if (transfer_ != nullptr) pelto_transfer__remove_ref(transfer_);
        pelto_transport_disconnect(client_);
    }
    GoodClient(const GoodClient&) = delete;
    GoodClient& operator=(const GoodClient&) = delete;

    // The board's answer to the versions, one call each; what they answered.
    std::string firmware() { return answerOf(pelto_transfer_get_firmware_version(transfer_)); }
    std::string driver() { return answerOf(pelto_transfer_get_driver_version(transfer_)); }
    bool connected() const { return transfer_ != nullptr; }

private:
    static std::string answerOf(pelto__string_h answer) {
        std::string text = answer != nullptr ? answer : "";
        pelto_string__destruct(answer);
        return text;
    }

    pelto_transport_client_t* client_ = nullptr;
    pelto_transfer_t* transfer_ = nullptr;
};

// ---- messages begun and left unfinished -----------------------------------------

void setNonBlocking(int raw) { ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) | O_NONBLOCK); }

// Connections that each announce a message of `bytes` and send all of it but
// its last word, as fast as the board takes it, until no more goes for a
// while: each would hold a whole message in the board.
void beginMessages(const std::vector<int>& sockets, std::size_t bytes) {
    std::vector<std::size_t> sent(sockets.size(), 0);
    std::string message(bytes - sizeof(std::uint64_t), 'x');
    const auto words = static_cast<std::uint32_t>(bytes / 8 - 1);  // the segment, after the table's word
    const std::uint32_t table[2] = {0, words};                     // one segment; little-endian, as the machine is
    std::memcpy(message.data(), table, sizeof(table));
    const std::size_t length = message.size();  // the table and the segment but its last word
    auto idleSince = Clock::now();
    for (const auto deadline = Clock::now() + 20s; Clock::now() < deadline && Clock::now() - idleSince < 500ms;) {
        bool moved = false;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (sent[i] >= length) continue;
            const ssize_t n = ::send(sockets[i], message.data() + sent[i], length - sent[i], MSG_NOSIGNAL);
            if (n > 0) {
                sent[i] += static_cast<std::size_t>(n);
                moved = true;
            }
        }
        if (moved) {
            idleSince = Clock::now();
        } else {
            std::this_thread::sleep_for(5ms);
        }
    }
}

// 160 connections begin a message of 1 MiB each, the largest the board reads,
// against a budget of 32 MiB: the board reads the first of them while their
// bytes find room and leaves the rest in the kernel's buffers, and a client
// that sends small messages is served meanwhile. Without the budget the
// board held all of them, 160 MiB.
TEST(Budget, MessagesBegunAndLeftUnfinishedAreHeldWithinIt) {
    constexpr std::int64_t kBudget = 32 * kMiBytes;
    constexpr int kConnections = 160;
    TemporaryFolder folder;
    const std::string path = folder.path("board");
    // No heartbeats and no handshake timeout: the connections stay as long
    // as the measure takes, however slow the build.
    PeerProcess board(
        kPeerProgram,
        {"sink", "unix:" + path, bounds({{"max_total", kBudget}, {"handshake_ms", 0}, {"heartbeat_ms", 0}})},
        measured());
    ASSERT_EQ(board.waitFor("ready"), "ready");
    const Confinement confined(board.pid(), 256, kMemoryCap);
    Reader reader(board);
    auto good = std::make_unique<GoodClient>(path, kMiBytes);
    ASSERT_TRUE(good->connected());
    ASSERT_EQ(good->driver(), "0");
    const long before = statusKiB(board.pid(), "VmRSS");

    std::vector<int> sockets;
    for (int i = 0; i < kConnections; ++i) {
        const int raw = connectUnix(path);
        ASSERT_GE(raw, 0);
        setNonBlocking(raw);
        sockets.push_back(raw);
    }
    beginMessages(sockets, static_cast<std::size_t>(kMiBytes));
    // Served while the budget is held.
    EXPECT_EQ(good->driver(), "0");
    EXPECT_EQ(good->firmware(), std::string(64, 'f'));
    const long most = statusKiB(board.pid(), "VmHWM");
    for (const int raw : sockets) ::close(raw);
    EXPECT_EQ(good->driver(), "0");
    good.reset();

    const long bound = (kBudget / 1024 + kSlackKiB) * kTouched + kAllocatorKiB;
    EXPECT_LE(most - before, bound) << "resident " << before << " KiB before, at most " << most << " KiB";
    std::printf("board: resident %ld KiB before, at most %ld KiB with %d messages of 1 MiB begun (budget %lld MiB)\n",
                before, most, kConnections, static_cast<long long>(kBudget / kMiBytes));
    reader.stop();
    EXPECT_EQ(board.finish(), 0);
    EXPECT_THAT(board.lines(), ::testing::Contains("counts ok"));
}

// ---- answers a peer does not read ------------------------------------------------

struct UnreadAnswers {
    const char* name;
    std::int64_t answer;      // the bytes of each answer
    int calls;                // sent at once, none of their answers read
    std::int64_t maxMessage;  // the board's max_message_bytes
    std::int64_t bound;       // its max_bytes_per_connection
    std::int64_t budget;      // its max_bytes_total
};

std::ostream& operator<<(std::ostream& out, const UnreadAnswers& answers) { return out << answers.name; }

const UnreadAnswers kUnreadAnswers[] = {
    {"OfSixtyFourKiB", kMiBytes / 16, 2000, kMiBytes, 8 * kMiBytes, 32 * kMiBytes},
    {"OfOneMiB", kMiBytes, 300, 2 * kMiBytes, 8 * kMiBytes, 32 * kMiBytes},
    {"OfEightMiB", 8 * kMiBytes, 100, 9 * kMiBytes, 16 * kMiBytes, 64 * kMiBytes},
};

class AnswersAPeerDoesNotRead : public ::testing::TestWithParam<UnreadAnswers> {};

// A peer sends calls whose answers are large and reads none of them: the
// board queues the answers that find room in the connection's bound, refuses
// the others (with one report, when it begins), and reads nothing more from
// the peer until it has room for them; another client is served meanwhile.
// Without a bound on the answers built, the board held one per call in
// progress beyond the bound (about 800 MiB for the answers of 8 MiB).
TEST_P(AnswersAPeerDoesNotRead, AreHeldWithinTheConnectionsBound) {
    const UnreadAnswers& answers = GetParam();
    TemporaryFolder folder;
    const std::string path = folder.path("board");
    constexpr int kWorkers = 2;
    PeerProcess board(kPeerProgram,
                      {"sink", "unix:" + path,
                       bounds({{"worker_threads", kWorkers},
                               {"answer_bytes", answers.answer},
                               {"max_message", answers.maxMessage},
                               {"max_bytes", answers.bound},
                               {"max_total", answers.budget}})},
                      measured());
    ASSERT_EQ(board.waitFor("ready"), "ready");
    const Confinement confined(board.pid(), 256, kMemoryCap);
    Reader reader(board);
    auto good = std::make_unique<GoodClient>(path, answers.maxMessage);
    ASSERT_TRUE(good->connected());
    const long before = statusKiB(board.pid(), "VmRSS");
    {
        RawPeer peer(path);
        auto transfer = peer.transfer();
        transfer.whenResolved().wait(peer.waitScope());
        peer.stopReading();
        kj::Vector<kj::Promise<void>> calls;
        for (int i = 0; i < answers.calls; ++i) {
            auto request = transfer.getFirmwareVersionRequest();
            request.setThread(2 * static_cast<std::uint64_t>(i) + 2);
            calls.add(request.send().ignoreResult().catch_([](kj::Exception&&) {}));
        }
        // Until the board has done what it can with them.
        peer.pollUntil([] { return false; }, 2000);
        EXPECT_EQ(good->firmware().size(), static_cast<std::size_t>(answers.answer));
        const long most = statusKiB(board.pid(), "VmHWM");
        // The bound, and the answers beside it: the sink's own, one that each
        // worker's operation returned, two more waiting for the loop to send
        // or refuse them, and one being copied into the queue.
        const long bound =
            ((answers.bound + (kWorkers + 4) * answers.answer) / 1024 + kSlackKiB) * kTouched + kAllocatorKiB;
        EXPECT_LE(most - before, bound) << "resident " << before << " KiB before, at most " << most << " KiB";
        std::printf(
            "board: resident %ld KiB before, at most %ld KiB with %d answers of %lld KiB unread (bound %lld "
            "MiB)\n",
            before, most, answers.calls, static_cast<long long>(answers.answer / 1024),
            static_cast<long long>(answers.bound / kMiBytes));
    }
    good.reset();
    reader.stop();
    EXPECT_EQ(board.finish(), 0);
    EXPECT_THAT(board.lines(), ::testing::Contains("counts ok"));
    EXPECT_EQ(countLines(board.lines(), "refusing calls from client 2 of unix:" + path + ": an answer of"), 1)
        << "one report when refusing answers begins";
}

INSTANTIATE_TEST_SUITE_P(Cases, AnswersAPeerDoesNotRead, ::testing::ValuesIn(kUnreadAnswers),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- requests to a server that has stopped ---------------------------------------

// A client whose calls give up after 20 ms sends arguments of 4 MiB from four
// threads to a board stopped for 3 s: the requests that find room in its
// connection's bound are queued, each other waits for room within its
// deadline and is then refused with one report, and none it gave up on
// stays queued: the board, resumed, receives no more than the bound held.
// Without the bound, every request was queued (about 600 of them, 2.4 GiB).
TEST(Budget, RequestsToAStoppedServerAreHeldWithinTheConnectionsBound) {
    constexpr std::int64_t kArgument = 4 * kMiBytes;
    constexpr std::int64_t kBound = 32 * kMiBytes;
    constexpr std::int64_t kMaxMessage = 8 * kMiBytes;
    TemporaryFolder folder;
    const std::string path = folder.path("board");
    PeerProcess board(kPeerProgram, {"sink", "unix:" + path, bounds({{"max_message", kMaxMessage}})});
    ASSERT_EQ(board.waitFor("ready"), "ready");
    PeerProcess sender(
        kPeerProgram,
        {"sender", "unix:" + path,
         bounds({{"call_ms", 20}, {"argument_bytes", kArgument}, {"max_message", kMaxMessage}, {"max_bytes", kBound}})},
        measured());
    ASSERT_EQ(sender.waitFor("ready"), "ready");
    const Confinement confined(sender.pid(), 256, kMemoryCap);
    Reader boardReader(board);
    Reader senderReader(sender);
    const long before = statusKiB(sender.pid(), "VmRSS");
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(board.stop());
    std::this_thread::sleep_for(3s);
    ::kill(board.pid(), SIGCONT);
    std::this_thread::sleep_for(500ms);
    const long most = statusKiB(sender.pid(), "VmHWM");
    senderReader.stop();
    EXPECT_EQ(sender.finish(), 0);
    const auto calls = std::find_if(sender.lines().begin(), sender.lines().end(),
                                    [](const std::string& line) { return line.rfind("calls ", 0) == 0; });
    ASSERT_NE(calls, sender.lines().end());
    const long made = std::stol(calls->substr(6));
    const int failed = countLines(sender.lines(), "pelto_transfer_add_status_listener failed");
    const int refused =
        countLines(sender.lines(), "pelto_transfer_add_status_listener failed: not sent within the deadline");
    EXPECT_GT(refused, 0);

    // The bound, and one request built by each of the four threads.
    const long bound = ((kBound + 4 * kArgument) / 1024 + kSlackKiB) * kTouched + kAllocatorKiB;
    EXPECT_LE(most - before, bound) << "resident " << before << " KiB before, at most " << most << " KiB";
    std::printf(
        "sender: resident %ld KiB before, at most %ld KiB; %ld calls of %lld MiB, %d failed, %d of them "
        "not sent (bound %lld MiB)\n",
        before, most, made, static_cast<long long>(kArgument / kMiBytes), failed, refused,
        static_cast<long long>(kBound / kMiBytes));
    {
        // None of those not sent reached the board.
        GoodClient good(path, kMaxMessage);
        ASSERT_TRUE(good.connected());
        EXPECT_LE(std::stol(good.driver()), made - refused) << made << " calls, " << refused << " not sent";
    }
    boardReader.stop();
    EXPECT_EQ(board.finish(), 0);
    EXPECT_THAT(board.lines(), ::testing::Contains("counts ok"));
}

}  // namespace
}  // namespace transport_test
