// What the transport's fuzz target and its seed writer share: a board of flat
// recorders served at a Unix socket of its own, and the framing of Cap'n Proto
// messages on a byte stream.
#ifndef PELTO_TESTS_FUZZ_TRANSPORT_BOARD_H
#define PELTO_TESTS_FUZZ_TRANSPORT_BOARD_H

#include <pelto/transport.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "transport/recorder.h"

namespace pelto_fuzz {

namespace operation = pelto::lists::operation;

// Opens recording sessions and bitmaps, and answers every other operation
// with the flat defaults: no call goes back to the peer.
struct BoardScript {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle* self, Arguments... arguments) {
        if constexpr (std::is_same_v<Op, operation::transfer__open_session>) {
            return transport_test::makeRecorder<pelto_session_t, BoardScript>();
        } else if constexpr (std::is_same_v<Op, operation::session__create_bitmap>) {
            return transport_test::makeRecorder<pelto_bitmap_t, BoardScript>();
        } else {
            return transport_test::PassiveScript::respond<Op>(self, arguments...);
        }
    }
};

// The recorders served on one loop, without heartbeats (nothing is sent but
// answers), at a socket in a private folder of its own.
class FuzzBoard {
public:
    FuzzBoard() {
        char folder[] = "/tmp/pelto-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr) return;
        folder_ = folder;
        path_ = folder_ + "/board";
        pelto_transport_options_t options;
        pelto_transport_options_init(&options);
        options.heartbeat_interval_ms = 0;
        options.worker_threads = 4;
        options.server_loops = 1;
        pelto_transfer_t* const transfer = transport_test::makeRecorder<pelto_transfer_t, BoardScript>();
        server_ = pelto_transport_serve_with_options(("unix:" + path_).c_str(), transfer, &options);
        pelto_transfer__remove_ref(transfer);
    }
    ~FuzzBoard() {
        pelto_transport_server_stop(server_);
        if (!folder_.empty()) ::rmdir(folder_.c_str());
    }
    FuzzBoard(const FuzzBoard&) = delete;
    FuzzBoard& operator=(const FuzzBoard&) = delete;

    bool serving() const { return server_ != nullptr; }
    const std::string& path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
    pelto_transport_server_t* server_ = nullptr;
};

// The next message framed at the start of `stream` (a segment table, then
// the segments), taken off it; empty when what is there is not a whole one.
inline std::string_view nextMessage(std::string_view& stream) {
    const auto word32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, stream.data() + at, sizeof(value));
        return value;
    };
    if (stream.size() < 8) return {};
    const std::uint64_t segments = std::uint64_t{word32(0)} + 1;
    if (segments > 512) return {};
    const std::size_t table = ((4 + 4 * segments) + 7) & ~std::size_t{7};
    if (stream.size() < table) return {};
    std::uint64_t words = 0;
    for (std::size_t i = 0; i < segments; ++i) words += word32(4 + 4 * i);
    if (words > (stream.size() - table) / 8) return {};
    const std::string_view message = stream.substr(0, table + words * 8);
    stream.remove_prefix(message.size());
    return message;
}

}  // namespace pelto_fuzz

#endif  // PELTO_TESTS_FUZZ_TRANSPORT_BOARD_H
