// The six object types of the in-process pelto.common: reference counting,
// destroy callbacks (immediate or deferred), service-operation dispatch and
// pelto_transfer__connect.
#include <algorithm>
#include <deque>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal.h"

namespace pelto::standin {

// What every object has, whatever its type.
struct ObjectHeader : Header {
    using Header::Header;

    void* data = nullptr;
    pelto__int_t tag = 0;
    pelto__instance_id_t id = 0;
    void (*finish)(ObjectHeader*) = nullptr;  // runs destroy, then frees the object
};

template <class Self, class Table>
struct Object : ObjectHeader {
    using Callbacks = Table;
    using Destroy = void (*)(Self*);
    static constexpr Kind kKind = KindOf<Self>::kind;

    Object() : ObjectHeader(kKind) {}

    Callbacks callbacks{};
    Destroy destroy = nullptr;
};

}  // namespace pelto::standin

#define PELTO_OBJECT_TYPES(O) \
    O(transfer)               \
    O(session)                \
    O(bitmap)                 \
    O(write_chunk_monitor)    \
    O(transfer_client)        \
    O(status_client)

#define PELTO_DEFINE_OBJECT_STRUCT(x) \
    struct pelto_##x : pelto::standin::Object<pelto_##x, pelto_##x##_callbacks_t> {};
PELTO_OBJECT_TYPES(PELTO_DEFINE_OBJECT_STRUCT)

namespace pelto::standin {
namespace {

std::atomic<pelto__instance_id_t> nextInstanceId{1};
std::atomic<bool> deferredDestroy{false};

// Never destroyed, so flat calls from static destructors at exit still work.
struct DeferredQueue {
    std::mutex mutex;
    std::deque<ObjectHeader*> dying;
};
DeferredQueue& deferredQueue() {
    static DeferredQueue* const instance = new DeferredQueue;
    return *instance;
}

// The transfer objects not yet freed, oldest first. An object stays listed while
// it is dying; connect skips it because __try_add_ref fails on it.
struct TransferList {
    std::mutex mutex;
    std::vector<pelto_transfer*> objects;
};
TransferList& transfers() {
    static TransferList* const instance = new TransferList;
    return *instance;
}

template <class Handle>
void freeObject(Handle* handle) {
    if constexpr (std::is_same_v<Handle, pelto_transfer>) {
        TransferList& list = transfers();
        const std::lock_guard<std::mutex> lock(list.mutex);
        list.objects.erase(std::find(list.objects.begin(), list.objects.end(), handle));
    }
    delete handle;
    countFreed(Handle::kKind);
}

// Frees the object whatever its destroy callback does; what the callback throws
// goes on to the caller of the release.
template <class Handle>
void finish(ObjectHeader* header) {
    auto* const handle = static_cast<Handle*>(header);
    try {
        if (handle->destroy != nullptr) handle->destroy(handle);
    } catch (...) {
        freeObject(handle);
        throw;
    }
    freeObject(handle);
}

// Unlisted; the caller lists a transfer object.
template <class Handle>
Handle* newObject(const typename Handle::Callbacks& callbacks, void* data, pelto__int_t tag,
                  typename Handle::Destroy destroy) {
    auto* const handle = new Handle;
    handle->callbacks = callbacks;
    handle->data = data;
    handle->tag = tag;
    handle->destroy = destroy;
    handle->id = nextInstanceId.fetch_add(1, std::memory_order_relaxed);
    handle->finish = &finish<Handle>;
    countNew(Handle::kKind);
    return handle;
}

// Lists a new transfer object, or frees it if listing fails. Under list.mutex.
pelto_transfer* listTransfer(TransferList& list, pelto_transfer* handle) {
    try {
        list.objects.push_back(handle);
    } catch (...) {
        delete handle;
        countFreed(Kind::transfer);
        throw;
    }
    return handle;
}

template <class Handle>
Handle* construct(const typename Handle::Callbacks& callbacks, void* data, pelto__int_t tag,
                  typename Handle::Destroy destroy) {
    Handle* const handle = newObject<Handle>(callbacks, data, tag, destroy);
    if constexpr (std::is_same_v<Handle, pelto_transfer>) {
        TransferList& list = transfers();
        const std::lock_guard<std::mutex> lock(list.mutex);
        listTransfer(list, handle);
    }
    return handle;
}

[[gnu::noinline]] void releaseLast(ObjectHeader* header) {
    if (deferredDestroy.load(std::memory_order_relaxed)) {
        DeferredQueue& queue = deferredQueue();
        const std::lock_guard<std::mutex> lock(queue.mutex);
        queue.dying.push_back(header);
        return;
    }
    header->finish(header);
}

template <class Handle>
void removeRef(Handle* handle, const char* function) {
    if (handle == nullptr) return;
    if (dropRef(handle, function)) releaseLast(handle);
}

// Never revives a count of zero. On success it acquires, as weak_ptr::lock does,
// so the caller sees what the releasers published before their decrements.
bool tryAddRef(ObjectHeader* header) {
    long count = header->refs.load(std::memory_order_relaxed);
    while (count > 0) {
        if (header->refs.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

template <class Result>
Result noResult() {
    if constexpr (std::is_same_v<Result, pelto__string_h>) {
        return newString("");
    } else if constexpr (!std::is_void_v<Result>) {
        return nullptr;  // every other result is a handle
    }
}

// A handle argument has a type to check; an integer, a boolean or a result has none.
template <class Argument>
void checkArgument(Argument argument, const char* function) {
    if constexpr (std::is_pointer_v<Argument>) {
        checkKind(argument, function);
    } else {
        static_cast<void>(argument);
        static_cast<void>(function);
    }
}

// Calls the table entry with the handle first; nothing on a null handle or entry.
// The handle and every handle argument must be of the types the call names.
template <class Handle, class Table, class Fn, class... Args>
auto dispatch(const char* function, Handle* self, Fn Table::*entry, Args... args)
    -> decltype(std::declval<Fn>()(self, args...)) {
    static_assert(std::is_same_v<Table, typename Handle::Callbacks>);
    using Result = decltype(std::declval<Fn>()(self, args...));
    if (self == nullptr) return noResult<Result>();
    checkKind(self, function);
    (checkArgument(args, function), ...);
    const Fn callback = self->callbacks.*entry;
    if (callback == nullptr) return noResult<Result>();
    return callback(self, args...);
}

}  // namespace
}  // namespace pelto::standin

using namespace pelto::standin;

// ---- framework operations ----------------------------------------------------

#define PELTO_DEFINE_OBJECT_FUNCTIONS(x)                                                     \
    pelto_##x##_t* pelto_##x##__construct(pelto_##x##_callbacks_t callbacks, void* data,     \
                                          pelto__int_t tag, pelto_##x##_destroy_t destroy) { \
        PELTO_ENTRY_NO_HANDLES();                                                            \
        return construct<pelto_##x>(callbacks, data, tag, destroy);                          \
    }                                                                                        \
    void pelto_##x##__add_ref(pelto_##x##_t* self) {                                         \
        PELTO_ENTRY(self);                                                                   \
        addRef(self, __func__);                                                              \
    }                                                                                        \
    void pelto_##x##__remove_ref(pelto_##x##_t* self) {                                      \
        PELTO_RELEASE(self, removeRef(self, __func__));                                      \
    }                                                                                        \
    pelto__boolean_t pelto_##x##__try_add_ref(pelto_##x##_t* self) {                         \
        PELTO_ENTRY(self);                                                                   \
        PELTO_REQUIRE(self);                                                                 \
        return tryAddRef(self) ? 1 : 0;                                                      \
    }                                                                                        \
    void* pelto_##x##__data(pelto_##x##_t* self) {                                           \
        PELTO_ENTRY(self);                                                                   \
        PELTO_REQUIRE(self);                                                                 \
        return self->data;                                                                   \
    }                                                                                        \
    /* A null handle was built nowhere, so it is local under no tag. */                      \
    pelto__boolean_t pelto_##x##__is_local(pelto_##x##_t* self, pelto__int_t tag) {          \
        PELTO_ENTRY(self);                                                                   \
        PELTO_CHECK_KIND(self);                                                              \
        return self != nullptr && self->tag == tag ? 1 : 0;                                  \
    }                                                                                        \
    pelto__instance_id_t pelto_##x##__get_instance_id(pelto_##x##_t* self) {                 \
        PELTO_ENTRY(self);                                                                   \
        PELTO_REQUIRE(self);                                                                 \
        return self->id;                                                                     \
    }
PELTO_OBJECT_TYPES(PELTO_DEFINE_OBJECT_FUNCTIONS)

pelto_transfer_t* pelto_transfer__connect() {
    PELTO_ENTRY_NO_HANDLES();
    TransferList& list = transfers();
    const std::lock_guard<std::mutex> lock(list.mutex);
    for (auto it = list.objects.rbegin(); it != list.objects.rend(); ++it) {
        if (tryAddRef(*it)) return *it;
    }
    return listTransfer(list, newObject<pelto_transfer>({}, nullptr, 0, nullptr));
}

// ---- service operations ----------------------------------------------------------

pelto_session_t* pelto_transfer_open_session(pelto_transfer_t* self, pelto__string_h first,
                                             pelto__string_h second, pelto__int_t value,
                                             pelto__int_t* out) {
    PELTO_ENTRY(self, first, second);
    return dispatch(__func__, self, &pelto_transfer_callbacks_t::open_session, first, second, value, out);
}

void pelto_transfer_add_status_listener(pelto_transfer_t* self, pelto__string_h name,
                                        pelto_status_client_t* client) {
    PELTO_ENTRY(self, name, client);
    dispatch(__func__, self, &pelto_transfer_callbacks_t::add_status_listener, name, client);
}

void pelto_transfer_remove_status_listener(pelto_transfer_t* self, pelto_status_client_t* client) {
    PELTO_ENTRY(self, client);
    dispatch(__func__, self, &pelto_transfer_callbacks_t::remove_status_listener, client);
}

void pelto_transfer_initialize_after_low_power(pelto_transfer_t* self) {
    PELTO_ENTRY(self);
    dispatch(__func__, self, &pelto_transfer_callbacks_t::initialize_after_low_power);
}

pelto__string_h pelto_transfer_get_firmware_version(pelto_transfer_t* self) {
    PELTO_ENTRY(self);
    return dispatch(__func__, self, &pelto_transfer_callbacks_t::get_firmware_version);
}

pelto__string_h pelto_transfer_get_driver_version(pelto_transfer_t* self) {
    PELTO_ENTRY(self);
    return dispatch(__func__, self, &pelto_transfer_callbacks_t::get_driver_version);
}

void pelto_transfer_reset_board(pelto_transfer_t* self) {
    PELTO_ENTRY(self);
    dispatch(__func__, self, &pelto_transfer_callbacks_t::reset_board);
}

pelto_bitmap_t* pelto_session_create_bitmap(pelto_session_t* self, pelto_bitmap_info_t* info) {
    PELTO_ENTRY(self, info);
    return dispatch(__func__, self, &pelto_session_callbacks_t::create_bitmap, info);
}

void pelto_session_subscribe(pelto_session_t* self, pelto_transfer_client_t* client) {
    PELTO_ENTRY(self, client);
    dispatch(__func__, self, &pelto_session_callbacks_t::subscribe, client);
}

void pelto_session_unsubscribe(pelto_session_t* self) {
    PELTO_ENTRY(self);
    dispatch(__func__, self, &pelto_session_callbacks_t::unsubscribe);
}

void pelto_session_close(pelto_session_t* self) {
    PELTO_ENTRY(self);
    dispatch(__func__, self, &pelto_session_callbacks_t::close);
}

void pelto_bitmap_write_chunk(pelto_bitmap_t* self, pelto__int_t first, pelto__int_t second,
                              pelto__int_t third, pelto_write_chunk_monitor_t* monitor) {
    PELTO_ENTRY(self, monitor);
    dispatch(__func__, self, &pelto_bitmap_callbacks_t::write_chunk, first, second, third, monitor);
}

void pelto_bitmap_close(pelto_bitmap_t* self) {
    PELTO_ENTRY(self);
    dispatch(__func__, self, &pelto_bitmap_callbacks_t::close);
}

void pelto_bitmap_prepare_for_transfer(pelto_bitmap_t* self, pelto_transfer_info_t* info) {
    PELTO_ENTRY(self, info);
    dispatch(__func__, self, &pelto_bitmap_callbacks_t::prepare_for_transfer, info);
}

void pelto_bitmap_abort(pelto_bitmap_t* self) {
    PELTO_ENTRY(self);
    dispatch(__func__, self, &pelto_bitmap_callbacks_t::abort);
}

void pelto_write_chunk_monitor_write_chunk_handled(pelto_write_chunk_monitor_t* self,
                                                   pelto__boolean_t flag, pelto__int_t value) {
    PELTO_ENTRY(self);
    dispatch(__func__, self, &pelto_write_chunk_monitor_callbacks_t::write_chunk_handled, flag, value);
}

void pelto_transfer_client_chunk_write_completed(pelto_transfer_client_t* self,
                                                 pelto__int_t value) {
    PELTO_ENTRY(self);
    dispatch(__func__, self, &pelto_transfer_client_callbacks_t::chunk_write_completed, value);
}

void pelto_transfer_client_bitmap_prepared(pelto_transfer_client_t* self, pelto_bitmap_t* bitmap) {
    PELTO_ENTRY(self, bitmap);
    dispatch(__func__, self, &pelto_transfer_client_callbacks_t::bitmap_prepared, bitmap);
}

void pelto_transfer_client_transfer_completed(pelto_transfer_client_t* self, pelto_bitmap_t* bitmap,
                                              pelto_transfer_result_t result) {
    PELTO_ENTRY(self, bitmap);
    dispatch(__func__, self, &pelto_transfer_client_callbacks_t::transfer_completed, bitmap, result);
}

void pelto_status_client_connected(pelto_status_client_t* self) {
    PELTO_ENTRY(self);
    dispatch(__func__, self, &pelto_status_client_callbacks_t::connected);
}

void pelto_status_client_disconnected(pelto_status_client_t* self) {
    PELTO_ENTRY(self);
    dispatch(__func__, self, &pelto_status_client_callbacks_t::disconnected);
}

// ---- testing facilities ------------------------------------------------------------

namespace pelto::testing {

#define PELTO_DEFINE_OBJECT_REFERENCE_COUNT(x)                                       \
    long referenceCount(pelto_##x##_t* handle) {                                     \
        return handle != nullptr ? handle->refs.load(std::memory_order_relaxed) : 0; \
    }
PELTO_OBJECT_TYPES(PELTO_DEFINE_OBJECT_REFERENCE_COUNT)

void setDeferredDestroy(bool on) { standin::deferredDestroy.store(on, std::memory_order_relaxed); }

std::size_t pendingDestroys() {
    standin::DeferredQueue& queue = standin::deferredQueue();
    const std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.dying.size();
}

std::size_t runDeferredDestroys() {
    standin::DeferredQueue& queue = standin::deferredQueue();
    std::size_t ran = 0;
    for (;;) {
        standin::ObjectHeader* header = nullptr;
        {
            const std::lock_guard<std::mutex> lock(queue.mutex);
            if (queue.dying.empty()) return ran;
            header = queue.dying.front();
            queue.dying.pop_front();
        }
        header->finish(header);  // outside the lock: the callback may queue more
        ++ran;
    }
}

}  // namespace pelto::testing
