// Internals shared by the sources of the in-process pelto.common.
#ifndef PELTO_STANDIN_INTERNAL_H
#define PELTO_STANDIN_INTERNAL_H

// The library is built with hidden visibility; only what these headers declare
// is exported.
#pragma GCC visibility push(default)
#include <pelto/common.h>
#include <pelto/testing.h>
#pragma GCC visibility pop

#include <pelto/common_lists.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

#define PELTO_UNLIKELY(condition) __builtin_expect(static_cast<bool>(condition), 0)

// The first statement of every flat entry point: one relaxed load while neither
// the journal nor failure injection is on. The arguments are the handle and
// string arguments of the call, in order; PELTO_ENTRY_NO_HANDLES is for a call
// without any.
#define PELTO_ENTRY(...)                                                                    \
    do {                                                                                    \
        if (PELTO_UNLIKELY(::pelto::standin::hooks.load(std::memory_order_relaxed) != 0)) { \
            ::pelto::standin::enter(__func__, __VA_ARGS__);                                 \
        }                                                                                   \
    } while (false)

#define PELTO_ENTRY_NO_HANDLES()                                                            \
    do {                                                                                    \
        if (PELTO_UNLIKELY(::pelto::standin::hooks.load(std::memory_order_relaxed) != 0)) { \
            ::pelto::standin::enter(__func__);                                              \
        }                                                                                   \
    } while (false)

// The first statement of a release (__remove_ref, pelto_string__destruct),
// around the release itself. A flat layer's release cannot fail before it has
// given its reference back: it can only pass on what a destroy callback threw,
// after the object is freed. So an injected failure of a release is raised
// after the release.
#define PELTO_RELEASE(handle, release)                                                      \
    do {                                                                                    \
        const bool failAfterRelease =                                                       \
            PELTO_UNLIKELY(::pelto::standin::hooks.load(std::memory_order_relaxed) != 0) && \
            ::pelto::standin::enterRelease(__func__, handle);                               \
        release;                                                                            \
        if (PELTO_UNLIKELY(failAfterRelease)) ::pelto::standin::injectedFailure();          \
    } while (false)

// A handle or out-pointer argument that must not be null; a handle must also be
// of the type its parameter names.
#define PELTO_REQUIRE(handle)                                                             \
    do {                                                                                  \
        if (PELTO_UNLIKELY((handle) == nullptr)) {                                        \
            ::pelto::standin::contractViolation(__func__, "null argument '" #handle "'"); \
        }                                                                                 \
        ::pelto::standin::checkHandleType(handle, __func__);                              \
    } while (false)

// A handle argument that may be null.
#define PELTO_CHECK_HANDLE_TYPE(handle) ::pelto::standin::checkHandleType(handle, __func__)

namespace pelto::standin {

using testing::HandleType;

// Bits of `hooks`.
inline constexpr unsigned kJournalOn = 1u;
inline constexpr unsigned kFailuresArmed = 2u;

inline std::atomic<unsigned> hooks{0};
inline std::array<std::atomic<long>, testing::kHandleTypeCount> live{};

inline void countNew(HandleType type) {
    live[static_cast<std::size_t>(type)].fetch_add(1, std::memory_order_relaxed);
}
inline void countFreed(HandleType type) {
    live[static_cast<std::size_t>(type)].fetch_sub(1, std::memory_order_relaxed);
}

// Records the call in the journal and tells whether an armed failure of it is
// due now. May throw std::bad_alloc (the journal grows).
[[gnu::noinline, gnu::cold]] bool recordCall(const char* function,
                                             std::initializer_list<const void*> handles);

// What an injected failure throws.
[[noreturn, gnu::noinline, gnu::cold]] void injectedFailure();

// Journal recording and failure injection, which fails the call before it does
// anything.
[[gnu::noinline, gnu::cold]] void enterSlow(const char* function,
                                            std::initializer_list<const void*> handles);

// Builds the argument list off the entry point's fast path.
template <class... Handles>
[[gnu::noinline, gnu::cold]] void enter(const char* function, Handles... handles) {
    enterSlow(function, {static_cast<const void*>(handles)...});
}

// The entry of a release: records it and tells whether to fail after it.
[[gnu::noinline, gnu::cold]] inline bool enterRelease(const char* function, const void* handle) {
    return recordCall(function, {handle});
}

// Reports a caller's fault on stderr and aborts.
[[noreturn, gnu::noinline, gnu::cold]] void contractViolation(const char* function,
                                                              const char* what);
[[noreturn, gnu::noinline, gnu::cold]] void handleTypeViolation(const char* function,
                                                                HandleType actual,
                                                                HandleType expected);

// What every curve, value and object handle begins with: the type of handle it
// is, and its reference count. Every flat function checks the type of each
// handle it is given, so that a handle cast to another type in C is reported
// rather than taken for what it is not. The header is the first and only base
// of every handle type, so it starts every handle, and a handle of another type
// is read at the same place.
struct Header {
    explicit Header(HandleType type) : handleType(type) {}
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;

    const HandleType handleType;
    std::atomic<long> refs{1};
};

// Each handle type's HandleType, complete or not where it is checked.
template <class T>
struct HandleTypeOf {
    static constexpr bool isHandle = false;  // strings, out-pointers, results
};
template <>
struct HandleTypeOf<pelto_curve> {
    static constexpr bool isHandle = true;
    static constexpr HandleType handleType = HandleType::curve;
};
#define PELTO_DEFINE_HANDLE_TYPE_OF(x, ...)                     \
    template <>                                                 \
    struct HandleTypeOf<pelto_##x> {                            \
        static constexpr bool isHandle = true;                  \
        static constexpr HandleType handleType = HandleType::x; \
    };
PELTO_VALUE_TYPES(PELTO_DEFINE_HANDLE_TYPE_OF)
PELTO_OBJECT_TYPES(PELTO_DEFINE_HANDLE_TYPE_OF)
#undef PELTO_DEFINE_HANDLE_TYPE_OF

// One comparison; a null handle is the caller's to test.
template <class T>
inline void checkHandleType(const T* handle, const char* function) {
    if constexpr (HandleTypeOf<T>::isHandle) {
        if (handle == nullptr) return;
        const HandleType actual = reinterpret_cast<const Header*>(handle)->handleType;
        if (PELTO_UNLIKELY(actual != HandleTypeOf<T>::handleType))
            handleTypeViolation(function, actual, HandleTypeOf<T>::handleType);
    } else {
        static_cast<void>(handle);
        static_cast<void>(function);
    }
}

// A new flat string (counted), as pelto_string__construct makes it, and its end.
pelto__string_h newString(const char* text);
void freeString(pelto__string_h string);

// Reference counting shared by curves, values and objects. Increments are
// relaxed: a new reference is always made from an existing one, so nothing needs
// ordering. The decrement is acq_rel: its release half orders this owner's use of
// the handle before the count drops, and its acquire half makes every other
// owner's use visible to the thread that frees it. (A standalone acquire fence
// would do the same but ThreadSanitizer does not model fences.)
template <class Handle>
void addRef(Handle* handle, const char* function) {
    if (PELTO_UNLIKELY(handle == nullptr)) contractViolation(function, "null handle");
    checkHandleType(handle, function);
    if (PELTO_UNLIKELY(handle->refs.fetch_add(1, std::memory_order_relaxed) <= 0)) {
        contractViolation(function, "add_ref on a handle whose last reference is gone");
    }
}

// True when the caller dropped the last reference.
template <class Handle>
bool dropRef(Handle* handle, const char* function) {
    checkHandleType(handle, function);
    const long before = handle->refs.fetch_sub(1, std::memory_order_acq_rel);
    if (PELTO_UNLIKELY(before <= 0)) {
        contractViolation(function, "remove_ref on a handle whose count is already zero");
    }
    return before == 1;
}

}  // namespace pelto::standin

#endif  // PELTO_STANDIN_INTERNAL_H
