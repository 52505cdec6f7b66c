// Writes the seeds of transport_receive_fuzzer: what real clients send a
// board, recorded by a relay between them, one file per client's session.
//
//   transport_seeds <folder>   writes <folder>/<session> for each session below
#include <pelto/transport.h>
#include <poll.h>
#include <quar/sds_testing.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/transport_board.h"

namespace {

// Binds a stream socket to the path and listens there, giving the descriptor, or -1 when any step
// fails. Bind creates the socket's file and refuses a path that already exists, so the caller has
// to unlink it when it is done.
int listenAt(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and at most size - 1 bytes are copied, so the path stays terminated.
    // A relay path such as /tmp/pelto-fuzz-XXXXXX/board.relay takes 34 characters, well within the
    // field.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 1) != 0) {
        return -1;
    }
    return fd;
}

// The relay's own way to the board. A -1 from here keeps the relay's loop from starting, which
// leaves the recorded stream empty and makes the program exit with 1.
int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return -1;
    return fd;
}

// Carries one client's connection to the board and back until the client
// closes it; what the client sent.
std::string relay(int listening, const std::string& board) {
    // Blocks until a client connects. The listening socket stays open, so each session in turn
    // gets its one accept here.
    const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = connectTo(board);
    std::string sent;
    // Index 0 is the client and 1 the board, so whatever is read from end i goes out at end 1 - i.
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (bool open = client >= 0 && server >= 0; open;) {
        // Ten seconds with nothing from either end also finish the relay, and what was recorded
        // until then is kept.
        if (::poll(ends, 2, 10000) <= 0) break;
        for (int i = 0; i < 2 && open; ++i) {
            // Hang-ups and errors are reported in revents though only POLLIN was asked for; the
            // read below then gives 0 or an error, which ends the loop.
            if (ends[i].revents == 0) continue;
            char bytes[65536];
            const ssize_t got = ::read(ends[i].fd, bytes, sizeof(bytes));
            if (got <= 0) {
                open = false;
                break;
            }
            // Only the client's direction is recorded. Reads need not match message boundaries: a
            // message split over two reads is whole again in the appended stream, which is all the
            // fuzzer's framing needs.
            if (i == 0) sent.append(bytes, static_cast<std::size_t>(got));
            // MSG_NOSIGNAL turns a write to a closed end into an error return instead of a SIGPIPE
            // that would end the process.
            if (::send(ends[1 - i].fd, bytes, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) open = false;
        }
    }
    ::close(client);
    ::close(server);
    return sent;
}

// Builds a bitmap description with its nested objects filled in. The caller owns the one reference
// returned; those on the nested objects are given back before the return.
pelto_bitmap_info_t* bitmapInfo() {
    pelto_curve_t* const curve = pelto_curve__construct(5);
    // The five points are 0, 60, 120, 180 and 240.
    for (pelto__int_t i = 0; i < 5; ++i) pelto_curve_set(curve, i, 60 * i);
    pelto_cmyk_curves_t* const curves = pelto_cmyk_curves__construct();
    pelto_cmyk_curves_set_c(curves, curve);
    // The same curve object serves both colours, so one object is reached by two paths.
    pelto_cmyk_curves_set_k(curves, curve);
    pelto_calibration_info_t* const calibration = pelto_calibration_info__construct();
    pelto_calibration_info_set_text_cmset(calibration, const_cast<char*>("cm-text-v2"));
    pelto_calibration_info_set_non_text_halftone(calibration, const_cast<char*>("ht-stochastic"));
    pelto_calibration_info_set_job_curves(calibration, curves);
    pelto_ink_limit_info_t* const limits = pelto_ink_limit_info__construct();
    pelto_ink_limit_info_set_ink_limit_text(limits, 240);
    pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
    pelto_bitmap_info_set_cnt_pixels_per_scanline(info, 4960);
    pelto_bitmap_info_set_cnt_scanlines(info, 192);
    pelto_bitmap_info_set_calibration_info(info, calibration);
    pelto_bitmap_info_set_ink_limit_info(info, limits);
    pelto_ink_limit_info__remove_ref(limits);
    pelto_calibration_info__remove_ref(calibration);
    pelto_cmyk_curves__remove_ref(curves);
    pelto_curve__remove_ref(curve);
    return info;
}

// As with bitmapInfo, the caller gives back the returned reference.
pelto_transfer_info_t* transferInfo() {
    pelto_coordinates_t* const window = pelto_coordinates__construct();
    pelto_coordinates_set_left(window, 310);
    pelto_coordinates_set_right(window, 4650);
    pelto_transfer_info_t* const info = pelto_transfer_info__construct();
    pelto_transfer_info_set_clipping_window(info, window);
    pelto_transfer_info_set_is_color(info, 1);
    pelto_coordinates__remove_ref(window);
    return info;
}

// A board's job, every operation of it once or more.
void job(pelto_transfer_t* transfer) {
    using transport_test::makeRecorder;
    // The returned strings belong to the caller, so each is destructed at once.
    pelto_string__destruct(pelto_transfer_get_firmware_version(transfer));
    pelto_string__destruct(pelto_transfer_get_driver_version(transfer));
    pelto_transfer_initialize_after_low_power(transfer);
    pelto_status_client_t* const listener = makeRecorder<pelto_status_client_t>();
    pelto_transfer_add_status_listener(transfer, const_cast<char*>("client"), listener);
    pelto__int_t number = 0;
    pelto_session_t* const session =
        pelto_transfer_open_session(transfer, const_cast<char*>("client"), const_cast<char*>("job"), 5, &number);
    pelto_transfer_client_t* const subscriber = makeRecorder<pelto_transfer_client_t>();
    pelto_session_subscribe(session, subscriber);
    pelto_bitmap_info_t* const info = bitmapInfo();
    pelto_bitmap_t* const bitmap = pelto_session_create_bitmap(session, info);
    for (pelto__int_t chunk = 0; chunk < 3; ++chunk) {
        pelto_write_chunk_monitor_t* const monitor = makeRecorder<pelto_write_chunk_monitor_t>();
        // The chunks start at scanlines 0, 64 and 128 with 64 each, which together cover the 192
        // scanlines bitmapInfo announces.
        pelto_bitmap_write_chunk(bitmap, chunk, 64 * chunk, 64, monitor);
        pelto_write_chunk_monitor__remove_ref(monitor);
    }
    pelto_transfer_info_t* const transfer_info = transferInfo();
    pelto_bitmap_prepare_for_transfer(bitmap, transfer_info);
    pelto_bitmap_abort(bitmap);
    pelto_bitmap_close(bitmap);
    pelto_transfer_reset_board(transfer);
    pelto_session_unsubscribe(session);
    pelto_session_close(session);
    pelto_transfer_remove_status_listener(transfer, listener);
    // Gives back what job made or was handed; the transfer is only borrowed, and main releases it.
    pelto_transfer_info__remove_ref(transfer_info);
    pelto_bitmap__remove_ref(bitmap);
    pelto_bitmap_info__remove_ref(info);
    pelto_transfer_client__remove_ref(subscriber);
    pelto_session__remove_ref(session);
    pelto_status_client__remove_ref(listener);
}

// The name becomes the seed's file name, and run makes its calls on a transfer it must not
// release.
struct Session {
    const char* name;
    std::function<void(pelto_transfer_t*)> run;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: transport_seeds <folder>\n");
        return 2;
    }
    const std::string folder = argv[1];
    // Started before the board exists and stopped after its block has ended, so the capture spans
    // the board's shutdown too.
    quar::sds::testing::startCapture();
    int status = 0;
    {
        pelto_fuzz::FuzzBoard board;
        if (!board.serving()) return 1;
        // The relay's socket lies in the board's private folder. It must be unlinked before the
        // board is destroyed, since rmdir removes only an empty folder.
        const std::string relayPath = board.path() + ".relay";
        const int listening = listenAt(relayPath);
        if (listening < 0) return 1;
        pelto_transport_options_t options;
        pelto_transport_options_init(&options);
        // Without heartbeats the recorded bytes come from the session's calls, not from how long
        // it happened to run.
        options.heartbeat_interval_ms = 0;
        const Session sessions[] = {
            {"connect_and_leave", [](pelto_transfer_t*) {}},
            {"versions",
             [](pelto_transfer_t* transfer) {
                 pelto_string__destruct(pelto_transfer_get_firmware_version(transfer));
                 pelto_string__destruct(pelto_transfer_get_driver_version(transfer));
             }},
            {"job", job},
        };
        for (const Session& session : sessions) {
            std::string sent;
            // The relay needs its own thread, because the client's calls wait for answers that
            // only the relay can carry.
            std::thread relaying([&] { sent = relay(listening, board.path()); });
            pelto_transport_client_t* const client =
                pelto_transport_connect_with_options(("unix:" + relayPath).c_str(), 5000, &options);
            if (client != nullptr) {
                pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
                session.run(transfer);
                pelto_transfer__remove_ref(transfer);
                // Closing the client's connection is what lets the relay finish, so this has to
                // precede the join.
                pelto_transport_disconnect(client);
            }
            // The thread writes sent; only after the join may it be read here.
            relaying.join();
            std::ofstream(folder + "/" + session.name, std::ios::binary) << sent;
            std::printf("%s: %zu bytes\n", session.name, sent.size());
            // A failed session marks the exit status, but the remaining ones are still recorded.
            // Even connect_and_leave, which makes no calls, must have sent something.
            if (client == nullptr || sent.empty()) status = 1;
        }
        ::close(listening);
        ::unlink(relayPath.c_str());
        transport_test::FlatJournal::instance().take();
    }
    quar::sds::testing::stopCapture();
    return status;
}
