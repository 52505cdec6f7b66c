// Test doubles on both sides of the flat boundary: foreign flat objects (built
// with a tag other than the component's, as another binding would) and
// implementations that record what the component tells them.
#ifndef PELTO_TESTS_SUPPORT_FLAT_OBJECTS_H
#define PELTO_TESTS_SUPPORT_FLAT_OBJECTS_H

#include <pelto/common.h>
#include <pelto/common_lists.h>
#include <vrel/iface/pelto/stub_notify.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/interfaces.h"

namespace pelto_test {

// Records the IStubNotify events of an implementation, in order:
// "created:<instance id>" and "destroyed".
class StubEvents : public vrel::iface::pelto::IStubNotify {
public:
    void stubCreated(pelto__instance_id_t instanceId) override { record("created:" + std::to_string(instanceId)); }
    void stubDestroyed() override { record("destroyed"); }

    std::vector<std::string> events() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return events_;
    }

private:
    void record(std::string event) {
        const std::lock_guard<std::mutex> guard(mutex_);
        events_.push_back(std::move(event));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

inline std::string created(pelto__instance_id_t id) { return "created:" + std::to_string(id); }

// Finds a foreign test object from its handle without a flat call, so that the
// journal shows only the component's calls.
template <class Self>
class ForeignSelf {
public:
    static void enter(const void* handle, Self* self) {
        const std::lock_guard<std::mutex> guard(mutex());
        objects()[handle] = self;
    }
    static void leave(const void* handle) {
        const std::lock_guard<std::mutex> guard(mutex());
        objects().erase(handle);
    }
    static Self& of(const void* handle) {
        const std::lock_guard<std::mutex> guard(mutex());
        return *objects().at(handle);
    }

private:
    static std::mutex& mutex() {
        static std::mutex instance;
        return instance;
    }
    static std::map<const void*, Self*>& objects() {
        static std::map<const void*, Self*> instance;
        return instance;
    }
};

// Starts threads together, so that they meet on the same object.
class StartLine {
public:
    explicit StartLine(int runners) : waiting_(runners) {}
    void arriveAndWait() {
        waiting_.fetch_sub(1, std::memory_order_acq_rel);
        while (waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    }

private:
    std::atomic<int> waiting_;
};

// A foreign status client that counts the calls it receives. Owns one reference.
class ForeignStatusClient {
public:
    ForeignStatusClient() : handle_(pelto_status_client__construct(kCallbacks, nullptr, kForeignTag, nullptr)) {
        ForeignSelf<ForeignStatusClient>::enter(handle_, this);
    }
    ~ForeignStatusClient() {
        ForeignSelf<ForeignStatusClient>::leave(handle_);
        pelto_status_client__remove_ref(handle_);
    }
    ForeignStatusClient(const ForeignStatusClient&) = delete;
    ForeignStatusClient& operator=(const ForeignStatusClient&) = delete;

    pelto_status_client_t* handle() const { return handle_; }
    int connectedCalls() const { return connected_; }
    int disconnectedCalls() const { return disconnected_; }

private:
    static const pelto_status_client_callbacks_t kCallbacks;

    pelto_status_client_t* handle_;
    std::atomic<int> connected_{0};
    std::atomic<int> disconnected_{0};
};

inline const pelto_status_client_callbacks_t ForeignStatusClient::kCallbacks = {
    [](pelto_status_client_t* h) { ++ForeignSelf<ForeignStatusClient>::of(h).connected_; },
    [](pelto_status_client_t* h) { ++ForeignSelf<ForeignStatusClient>::of(h).disconnected_; },
};

// A foreign write-chunk monitor that records each call as {flag byte, value}.
class ForeignWriteChunkMonitor {
public:
    struct Call {
        int flag;
        int value;
        friend bool operator==(const Call& a, const Call& b) { return a.flag == b.flag && a.value == b.value; }
    };

    ForeignWriteChunkMonitor()
        : handle_(pelto_write_chunk_monitor__construct(kCallbacks, nullptr, kForeignTag, nullptr)) {
        ForeignSelf<ForeignWriteChunkMonitor>::enter(handle_, this);
    }
    ~ForeignWriteChunkMonitor() {
        ForeignSelf<ForeignWriteChunkMonitor>::leave(handle_);
        pelto_write_chunk_monitor__remove_ref(handle_);
    }
    ForeignWriteChunkMonitor(const ForeignWriteChunkMonitor&) = delete;
    ForeignWriteChunkMonitor& operator=(const ForeignWriteChunkMonitor&) = delete;

    pelto_write_chunk_monitor_t* handle() const { return handle_; }
    std::vector<Call> calls() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

private:
    static const pelto_write_chunk_monitor_callbacks_t kCallbacks;

    pelto_write_chunk_monitor_t* handle_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

inline const pelto_write_chunk_monitor_callbacks_t ForeignWriteChunkMonitor::kCallbacks = {
    [](pelto_write_chunk_monitor_t* h, pelto__boolean_t flag, pelto__int_t value) {
        auto& self = ForeignSelf<ForeignWriteChunkMonitor>::of(h);
        const std::lock_guard<std::mutex> guard(self.mutex_);
        self.calls_.push_back({static_cast<unsigned char>(flag), value});
    },
};

// Records the calls a foreign object receives as text, e.g. "write_chunk(1,-2,0,h)"
// (h or null for a handle). Owns one reference on its handle.
template <class Self, class Handle>
class ForeignObject {
public:
    ForeignObject(const ForeignObject&) = delete;
    ForeignObject& operator=(const ForeignObject&) = delete;

    Handle* handle() const { return handle_; }
    std::vector<std::string> calls() const {
        const std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

protected:
    explicit ForeignObject(Handle* handle) : handle_(handle) {
        ForeignSelf<Self>::enter(handle_, static_cast<Self*>(this));
    }
    ~ForeignObject() {
        ForeignSelf<Self>::leave(handle_);
        ::pelto::lists::ObjectTraits<Handle>::removeRef(handle_);
    }

    static Self& self(Handle* handle) { return ForeignSelf<Self>::of(handle); }
    void record(std::string call) {
        const std::lock_guard<std::mutex> guard(mutex_);
        calls_.push_back(std::move(call));
    }
    static std::string h(const void* handle) { return handle != nullptr ? "h" : "null"; }

private:
    Handle* handle_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class ForeignBitmap : public ForeignObject<ForeignBitmap, pelto_bitmap_t> {
public:
    ForeignBitmap() : ForeignObject(pelto_bitmap__construct(kCallbacks, nullptr, kForeignTag, nullptr)) {}
    ~ForeignBitmap() { pelto_transfer_info__remove_ref(lastInfo); }

    bool lastMonitorWasLocal = false;
    pelto_transfer_info_t* lastInfo = nullptr;  // a copy (__copy) that prepare_for_transfer made

private:
    static const pelto_bitmap_callbacks_t kCallbacks;
};

class ForeignTransferClient : public ForeignObject<ForeignTransferClient, pelto_transfer_client_t> {
public:
    ForeignTransferClient()
        : ForeignObject(pelto_transfer_client__construct(kCallbacks, nullptr, kForeignTag, nullptr)) {}

    pelto_bitmap_t* lastBitmap = nullptr;  // borrowed, valid only during the call

private:
    static const pelto_transfer_client_callbacks_t kCallbacks;
};

// Its create_bitmap returns a new reference on `bitmapToReturn` (null by default).
class ForeignSession : public ForeignObject<ForeignSession, pelto_session_t> {
public:
    ForeignSession() : ForeignObject(pelto_session__construct(kCallbacks, nullptr, kForeignTag, nullptr)) {}
    ~ForeignSession() { pelto_bitmap_info__remove_ref(lastInfo); }

    pelto_bitmap_t* bitmapToReturn = nullptr;
    bool lastClientWasLocal = false;
    pelto_bitmap_info_t* lastInfo = nullptr;  // a copy (__copy) that create_bitmap made

private:
    static const pelto_session_callbacks_t kCallbacks;
};

// Its open_session returns a new reference on `sessionToReturn` and writes
// `outToWrite` unless `writesOut` is false; its versions are the strings given.
class ForeignTransfer : public ForeignObject<ForeignTransfer, pelto_transfer_t> {
public:
    ForeignTransfer() : ForeignObject(pelto_transfer__construct(kCallbacks, nullptr, kForeignTag, nullptr)) {}

    pelto_session_t* sessionToReturn = nullptr;
    bool writesOut = true;
    pelto__int_t outToWrite = 0;
    std::string firmwareVersion;
    std::string driverVersion;
    pelto_status_client_t* lastClient = nullptr;  // borrowed, valid only during the call

private:
    static const pelto_transfer_callbacks_t kCallbacks;
};

}  // namespace pelto_test

#endif  // PELTO_TESTS_SUPPORT_FLAT_OBJECTS_H
