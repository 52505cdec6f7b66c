// The callback tables of the foreign test objects.
#include "support/flat_objects.h"

#include <pelto/testing.h>

#include <string>

namespace pelto_test {

namespace {
// Turns calls on foreign flat handles into text in the journal of the C++ test object behind them.
// Each callback finds its object through self(), so the object must still be registered when the
// call arrives, and appends one entry with record(). Some also keep an argument for later
// inspection or return what the test has set. The journal has a mutex but the other fields do not,
// so a test must not read or set them while a call may be running.
std::string number(long value) { return std::to_string(value); }
}  // namespace

// Entries fill the struct by position. close and abort have the same signature, so swapping them
// would still compile and only the recorded text would differ.
const pelto_bitmap_callbacks_t ForeignBitmap::kCallbacks = {
    [](pelto_bitmap_t* handle, pelto__int_t first, pelto__int_t second, pelto__int_t third,
       pelto_write_chunk_monitor_t* monitor) {
        auto& bitmap = self(handle);
        // The null test comes first, so a call without a monitor stores false and makes no flat
        // call on it.
        bitmap.lastMonitorWasLocal = monitor != nullptr && pelto_write_chunk_monitor__is_local(monitor, 1);
        // Arguments 4, 0, -1 and a null monitor give "write_chunk(4,0,-1,null)".
        bitmap.record("write_chunk(" + number(first) + "," + number(second) + "," + number(third) + "," + h(monitor) +
                      ")");
    },
    [](pelto_bitmap_t* handle) { self(handle).record("close()"); },
    [](pelto_bitmap_t* handle, pelto_transfer_info_t* info) {
        auto& bitmap = self(handle);
        bitmap.record("prepare_for_transfer(" + h(info) + ")");
        // Drops the copy from an earlier call, so the object owns at most one, which its
        // destructor releases.
        if (bitmap.lastInfo != nullptr) pelto_transfer_info__remove_ref(bitmap.lastInfo);
        bitmap.lastInfo = pelto_transfer_info__copy(info);
    },
    [](pelto_bitmap_t* handle) { self(handle).record("abort()"); },
};

const pelto_transfer_client_callbacks_t ForeignTransferClient::kCallbacks = {
    [](pelto_transfer_client_t* handle, pelto__int_t value) {
        self(handle).record("chunk_write_completed(" + number(value) + ")");
    },
    [](pelto_transfer_client_t* handle, pelto_bitmap_t* bitmap) {
        // The text shows any non-null handle as "h", so this pointer is what tells which bitmap
        // arrived. No reference is taken.
        self(handle).lastBitmap = bitmap;
        self(handle).record("bitmap_prepared(" + h(bitmap) + ")");
    },
    [](pelto_transfer_client_t* handle, pelto_bitmap_t* bitmap, pelto_transfer_result_t result) {
        self(handle).lastBitmap = bitmap;
        self(handle).record("transfer_completed(" + h(bitmap) + "," + number(result) + ")");
    },
};

const pelto_session_callbacks_t ForeignSession::kCallbacks = {
    [](pelto_session_t* handle, pelto_bitmap_info_t* info) {
        auto& session = self(handle);
        session.record("create_bitmap(" + h(info) + ")");
        if (session.lastInfo != nullptr) pelto_bitmap_info__remove_ref(session.lastInfo);
        session.lastInfo = pelto_bitmap_info__copy(info);
        // The caller receives a reference of its own and the test keeps the one it had. Null is
        // returned as it is.
        if (session.bitmapToReturn != nullptr) pelto_bitmap__add_ref(session.bitmapToReturn);
        return session.bitmapToReturn;
    },
    [](pelto_session_t* handle, pelto_transfer_client_t* client) {
        auto& session = self(handle);
        session.lastClientWasLocal = client != nullptr && pelto_transfer_client__is_local(client, 1);
        session.record("subscribe(" + h(client) + ")");
    },
    [](pelto_session_t* handle) { self(handle).record("unsubscribe()"); },
    [](pelto_session_t* handle) { self(handle).record("close()"); },
};

const pelto_transfer_callbacks_t ForeignTransfer::kCallbacks = {
    [](pelto_transfer_t* handle, pelto__string_h first, pelto__string_h second, pelto__int_t value, pelto__int_t* out) {
        auto& transfer = self(handle);
        transfer.record("open_session(" + std::string(first) + "," + std::string(second) + "," + number(value) + ")");
        // With writesOut false, *out keeps whatever the caller put there.
        if (transfer.writesOut) *out = transfer.outToWrite;
        if (transfer.sessionToReturn != nullptr) pelto_session__add_ref(transfer.sessionToReturn);
        return transfer.sessionToReturn;
    },
    [](pelto_transfer_t* handle, pelto__string_h name, pelto_status_client_t* client) {
        self(handle).lastClient = client;
        self(handle).record("add_status_listener(" + std::string(name) + "," + h(client) + ")");
    },
    [](pelto_transfer_t* handle, pelto_status_client_t* client) {
        self(handle).lastClient = client;
        self(handle).record("remove_status_listener(" + h(client) + ")");
    },
    [](pelto_transfer_t* handle) { self(handle).record("initialize_after_low_power()"); },
    [](pelto_transfer_t* handle) {
        self(handle).record("get_firmware_version()");
        // Builds a new string on each call, so a changed firmwareVersion shows in the next one.
        return pelto_string__construct(self(handle).firmwareVersion.c_str());
    },
    [](pelto_transfer_t* handle) {
        self(handle).record("get_driver_version()");
        return pelto_string__construct(self(handle).driverVersion.c_str());
    },
    [](pelto_transfer_t* handle) { self(handle).record("reset_board()"); },
};

}  // namespace pelto_test
