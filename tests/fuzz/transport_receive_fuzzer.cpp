// The transport's receive path: what a peer sends into a live connection of a
// board. Each input is a stream of Cap'n Proto messages in the standard
// framing, which a raw peer sends on a connection of its own, one message at
// a time, and after a Bootstrap or a Call waits a little for its Return, as a
// peer that makes one call at a time does; what follows the last whole
// message goes as it is, and the peer then shuts its end. The seeds are
// streams real clients sent (transport_seeds.cpp writes them).
//
// Checked after each input: the board ends the connection within a bound,
// everything the peer held or made there is given back (the flat layer's live
// objects are what they were), and the board serves the next input.
#include <capnp/message.h>
#include <capnp/rpc.capnp.h>
#include <capnp/serialize.h>
#include <pelto/testing.h>
#include <poll.h>
#include <quar/sds_testing.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "fuzz/transport_board.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kAnswerWait = 50ms;  // for each Return
constexpr auto kEndWait = 5s;       // for the board to end the connection, and to give everything back

// The question a Bootstrap or a Call asks, which its Return answers; -1 for
// any other message, or none.
std::int64_t questionOf(std::string_view message) {
    kj::Array<capnp::word> words = kj::heapArray<capnp::word>(message.size() / sizeof(capnp::word));
    std::memcpy(words.begin(), message.data(), words.size() * sizeof(capnp::word));
    try {
        capnp::FlatArrayMessageReader reader(words);
        const auto root = reader.getRoot<capnp::rpc::Message>();
        if (root.isBootstrap()) return root.getBootstrap().getQuestionId();
        if (root.isCall()) return root.getCall().getQuestionId();
    } catch (const kj::Exception&) {
        // Not a message of the protocol: nothing to wait for.
    }
    return -1;
}

// Whether a message of the board's is the Return of `question`.
bool answers(std::string_view message, std::int64_t question) {
    kj::Array<capnp::word> words = kj::heapArray<capnp::word>(message.size() / sizeof(capnp::word));
    std::memcpy(words.begin(), message.data(), words.size() * sizeof(capnp::word));
    try {
        capnp::FlatArrayMessageReader reader(words);
        const auto root = reader.getRoot<capnp::rpc::Message>();
        return root.isReturn() && root.getReturn().getAnswerId() == question;
    } catch (const kj::Exception&) {
        pelto_fuzz::broken("the board sent what is not a message");
    }
}

// A connection to the board on a raw socket, which reads what the board says
// while it writes, so that neither side's buffers fill.
class RawConnection {
public:
    explicit RawConnection(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }

    // False once the board has closed its end.
    bool send(std::string_view bytes) {
        const auto deadline = Clock::now() + kEndWait;
        while (!bytes.empty() && await(POLLOUT, deadline)) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) return false;
            if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return bytes.empty() && !closed_;
    }

    // Reads until the Return of `question` has come, the board has closed
    // its end, or the wait is over.
    void awaitReturn(std::int64_t question) {
        const auto deadline = Clock::now() + kAnswerWait;
        do {
            std::string_view rest = std::string_view(received_).substr(parsed_);
            for (std::string_view message; !(message = pelto_fuzz::nextMessage(rest)).empty();) {
                parsed_ = received_.size() - rest.size();
                if (answers(message, question)) return;
            }
        } while (await(0, deadline));
    }

    // Shuts this side's end; whether the board closes its own in time.
    bool closedByBoard() {
        ::shutdown(fd_, SHUT_WR);
        const auto deadline = Clock::now() + kEndWait;
        while (await(0, deadline)) {}
        return closed_;
    }

private:
    // Until `events` (none: anything read), reading what the board sends
    // meanwhile; false at the deadline or once the board has closed its end.
    bool await(short events, Clock::time_point deadline) {
        while (!closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ready{fd_, static_cast<short>(events | POLLIN), 0};
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return false;
            if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char bytes[4096];
                const ssize_t got = ::recv(fd_, bytes, sizeof(bytes), MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                    closed_ = true;
                    return false;
                }
                if (got > 0) received_.append(bytes, static_cast<std::size_t>(got));
                if (got > 0 && events == 0) return true;
            }
            if ((ready.revents & events) != 0) return true;
        }
        return false;
    }

    int fd_;
    bool closed_ = false;
    std::string received_;
    std::size_t parsed_ = 0;  // of received_, the whole messages looked at
};

pelto_fuzz::FuzzBoard* board = nullptr;
pelto::testing::LiveCounts before;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quar::sds::testing::startCapture();  // the board's reports of each connection's end
    board = new pelto_fuzz::FuzzBoard;
    pelto_fuzz::expect(board->serving(), "the board serves");
    std::atexit([] { delete board; });  // its socket and folder go with it
    before = pelto::testing::liveCounts();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    {
        RawConnection peer(board->path());
        pelto_fuzz::expect(peer.connected(), "the board accepts a connection");
        bool open = true;
        for (std::string_view message; open && !(message = pelto_fuzz::nextMessage(input)).empty();) {
            open = peer.send(message);
            const std::int64_t question = questionOf(message);
            if (open && question >= 0) peer.awaitReturn(question);
        }
        if (open) peer.send(input);
        pelto_fuzz::expect(peer.closedByBoard(), "the board ends the connection once the peer has shut its end");
    }
    const auto deadline = Clock::now() + kEndWait;
    while (!(pelto::testing::liveCounts() == before)) {
        pelto_fuzz::expect(Clock::now() < deadline, "everything the peer held or made is given back");
        std::this_thread::sleep_for(1ms);
    }
    transport_test::FlatJournal::instance().take();
    quar::sds::testing::stopCapture();
    quar::sds::testing::startCapture();
    return 0;
}
