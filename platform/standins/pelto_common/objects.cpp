// The six object types of the in-process pelto.common: reference counting,
// destroy callbacks (immediate or deferred), service-operation dispatch and
// pelto_transfer__connect.
#include <algorithm>
#include <deque>
#include <mutex>
#include <tuple>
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
    static constexpr HandleType kHandleType = HandleTypeOf<Self>::handleType;

    Object() : ObjectHeader(kHandleType) {}

    Callbacks callbacks{};
    Destroy destroy = nullptr;
};

}  // namespace pelto::standin

#define PELTO_DEFINE_OBJECT_STRUCT(x, ...) \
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
    static auto* const instance = new DeferredQueue;
    return *instance;
}

// The transfer objects not yet freed, oldest first. An object stays listed while
// it is dying; connect skips it because __try_add_ref fails on it.
struct TransferList {
    std::mutex mutex;
    std::vector<pelto_transfer*> objects;
};
TransferList& transfers() {
    static auto* const instance = new TransferList;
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
    countFreed(Handle::kHandleType);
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
    countNew(Handle::kHandleType);
    return handle;
}

// Lists a new transfer object, or frees it if listing fails. Under list.mutex.
pelto_transfer* listTransfer(TransferList& list, pelto_transfer* handle) {
    try {
        list.objects.push_back(handle);
    } catch (...) {
        delete handle;
        countFreed(HandleType::transfer);
        throw;
    }
    return handle;
}

template <class Handle>
Handle* construct(const typename Handle::Callbacks& callbacks, void* data, pelto__int_t tag,
                  typename Handle::Destroy destroy) {
    auto* const handle = newObject<Handle>(callbacks, data, tag, destroy);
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
        checkHandleType(argument, function);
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
    checkHandleType(self, function);
    (checkArgument(args, function), ...);
    const Fn callback = self->callbacks.*entry;
    if (callback == nullptr) return noResult<Result>();
    return callback(self, args...);
}

}  // namespace
}  // namespace pelto::standin

using namespace pelto::standin;

// ---- framework operations ----------------------------------------------------

#define PELTO_DEFINE_OBJECT_FUNCTIONS(x, ...)                                                \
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
        PELTO_CHECK_HANDLE_TYPE(self);                                                       \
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

namespace pelto::standin {
namespace {

namespace lists = ::pelto::lists;

template <class Kind>
using Flat = typename Kind::Flat;

// The journal records the handle and string arguments of a call, in order.
template <class Kind>
auto recorded(Flat<Kind> argument) {
    if constexpr (std::is_pointer_v<Flat<Kind>> && !std::is_same_v<Kind, lists::IntOut>) {
        return std::tuple<const void*>(argument);
    } else {
        static_cast<void>(argument);
        return std::tuple<>();
    }
}

// A service operation: the journal and failure injection, then the table entry.
template <class Operation, class Kinds = typename Operation::Arguments>
struct Service;

template <class Operation, class... Kinds>
struct Service<Operation, lists::List<Kinds...>> {
    using Handle = typename Operation::Handle;

    [[gnu::noinline, gnu::cold]] static void enter(const char* function, Handle* self,
                                                   Flat<Kinds>... arguments) {
        std::apply(
            [&](auto... handles) {
                enterSlow(function, {self, handles...});
            },
            std::tuple_cat(recorded<Kinds>(arguments)...));
    }

    static Flat<typename Operation::Result> call(const char* function, Handle* self,
                                                 Flat<Kinds>... arguments) {
        if (PELTO_UNLIKELY(hooks.load(std::memory_order_relaxed) != 0)) {
            enter(function, self, arguments...);
        }
        return dispatch(function, self, Operation::callback, arguments...);
    }
};

}  // namespace
}  // namespace pelto::standin

// Every service operation of the lists, its arguments after the handle named a
// to d. X(type, operation, ResultKind, ArgumentKinds...) gives the parameter
// list by the number of argument kinds.
#define PELTO_ARITY(...) PELTO_ARITY_OF(__VA_ARGS__, 4, 3, 2, 1, 0, none)
#define PELTO_ARITY_OF(result, k1, k2, k3, k4, count, ...) count
#define PELTO_JOIN(a, b) PELTO_JOIN_NOW(a, b)
#define PELTO_JOIN_NOW(a, b) a##b
#define PELTO_KIND(K) Flat<::pelto::lists::K>
#define PELTO_PARAMETERS_0(R)
#define PELTO_PARAMETERS_1(R, A) , PELTO_KIND(A) a
#define PELTO_PARAMETERS_2(R, A, B) , PELTO_KIND(A) a, PELTO_KIND(B) b
#define PELTO_PARAMETERS_3(R, A, B, C) , PELTO_KIND(A) a, PELTO_KIND(B) b, PELTO_KIND(C) c
#define PELTO_PARAMETERS_4(R, A, B, C, D) \
    , PELTO_KIND(A) a, PELTO_KIND(B) b, PELTO_KIND(C) c, PELTO_KIND(D) d
#define PELTO_NAMES_0
#define PELTO_NAMES_1 , a
#define PELTO_NAMES_2 , a, b
#define PELTO_NAMES_3 , a, b, c
#define PELTO_NAMES_4 , a, b, c, d

#define PELTO_DEFINE_SERVICE(x, op, ...)                                         \
    Flat<::pelto::lists::operation::x##__##op::Result> pelto_##x##_##op(         \
        pelto_##x##_t* self PELTO_JOIN(PELTO_PARAMETERS_,                        \
                                       PELTO_ARITY(__VA_ARGS__))(__VA_ARGS__)) { \
        return Service<::pelto::lists::operation::x##__##op>::call(              \
            __func__, self PELTO_JOIN(PELTO_NAMES_, PELTO_ARITY(__VA_ARGS__)));  \
    }
#define PELTO_DEFINE_SERVICES(x, ...) PELTO_OPERATIONS_##x(PELTO_DEFINE_SERVICE)
PELTO_OBJECT_TYPES(PELTO_DEFINE_SERVICES)

// ---- testing facilities ------------------------------------------------------------

namespace pelto::testing {

#define PELTO_DEFINE_OBJECT_REFERENCE_COUNT(x, ...)                                  \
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
