// A data race planted on purpose, for the ThreadSanitizer run only: one thread
// sets a field of a value while another passes the value to a peer, so the
// transport's loop reads it unsynchronised as it builds the request. The test
// passes when ThreadSanitizer reports the race with the transport's
// suppressions in force.
#include <pelto/transport.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <type_traits>

#include "recorder.h"

using namespace transport_test;

// Opens a recording session; everything else records and does nothing.
struct Sessions {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle* self, Arguments... arguments) {
        if constexpr (std::is_same_v<Op, pelto::lists::operation::transfer__open_session>) {
            return makeRecorder<pelto_session_t>();
        } else {
            return PassiveScript::respond<Op>(self, arguments...);
        }
    }
};

int main() {
    char folder[] = "/tmp/pelto-race-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return 2;
    const std::string address = std::string("unix:") + folder + "/s";
    pelto_transfer_t* const served = makeRecorder<pelto_transfer_t, Sessions>();
    pelto_transport_server_t* const server = pelto_transport_serve(address.c_str(), served);
    pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
    if (server == nullptr || client == nullptr) return 2;
    // The race halts the program: nothing may be left on disk by then.
    ::unlink((std::string(folder) + "/s").c_str());
    ::rmdir(folder);
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
    pelto__int_t out = 0;
    pelto_session_t* const session = pelto_transfer_open_session(transfer, nullptr, nullptr, 0, &out);
    if (session == nullptr) return 2;

    pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (pelto__int_t i = 0; !done; ++i) pelto_bitmap_info_set_cnt_scanlines(info, i);  // no exclusion
    });
    for (int i = 0; i < 200; ++i) pelto_bitmap__remove_ref(pelto_session_create_bitmap(session, info));
    done = true;
    writer.join();

    pelto_bitmap_info__remove_ref(info);
    pelto_session__remove_ref(session);
    pelto_transfer__remove_ref(transfer);
    pelto_transport_disconnect(client);
    pelto_transport_server_stop(server);
    pelto_transfer__remove_ref(served);
    std::puts("no race reported");
    return 0;
}
