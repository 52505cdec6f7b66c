// Internals shared by the sources of the in-process pelto.common.
#ifndef PELTO_STANDIN_INTERNAL_H
#define PELTO_STANDIN_INTERNAL_H

// The library is built with hidden visibility; only what these headers declare
// is exported.
#pragma GCC visibility push(default)
#include <pelto/common.h>
#include <pelto/testing.h>
#pragma GCC visibility pop

#include <array>
#include <atomic>
#include <cstddef>
#include <initializer_list>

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

#define PELTO_REQUIRE(handle)                                                             \
    do {                                                                                  \
        if (PELTO_UNLIKELY((handle) == nullptr)) {                                        \
            ::pelto::standin::contractViolation(__func__, "null argument '" #handle "'"); \
        }                                                                                 \
    } while (false)

namespace pelto::standin {

using testing::Kind;

// Bits of `hooks`.
inline constexpr unsigned kJournalOn = 1u;
inline constexpr unsigned kFailuresArmed = 2u;

inline std::atomic<unsigned> hooks{0};
inline std::array<std::atomic<long>, testing::kKindCount> live{};

inline void countNew(Kind kind) {
    live[static_cast<std::size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}
inline void countFreed(Kind kind) {
    live[static_cast<std::size_t>(kind)].fetch_sub(1, std::memory_order_relaxed);
}

// Journal recording and failure injection; may throw std::bad_alloc.
[[gnu::noinline, gnu::cold]] void enterSlow(const char* function,
                                            std::initializer_list<const void*> handles);

// Builds the argument list off the entry point's fast path.
template <class... Handles>
[[gnu::noinline, gnu::cold]] void enter(const char* function, Handles... handles) {
    enterSlow(function, {static_cast<const void*>(handles)...});
}

// Reports a caller's fault on stderr and aborts.
[[noreturn, gnu::noinline, gnu::cold]] void contractViolation(const char* function,
                                                              const char* what);

// A new flat string (counted), as pelto_string__construct makes it.
pelto__string_h newString(const char* text);

// Reference counting shared by curves, values and objects. Increments are
// relaxed: a new reference is always made from an existing one, so nothing needs
// ordering. The decrement is acq_rel: its release half orders this owner's use of
// the handle before the count drops, and its acquire half makes every other
// owner's use visible to the thread that frees it. (A standalone acquire fence
// would do the same but ThreadSanitizer does not model fences.)
template <class Handle>
void addRef(Handle* handle, const char* function) {
    if (PELTO_UNLIKELY(handle == nullptr)) contractViolation(function, "null handle");
    if (PELTO_UNLIKELY(handle->refs.fetch_add(1, std::memory_order_relaxed) <= 0)) {
        contractViolation(function, "add_ref on a handle whose last reference is gone");
    }
}

// True when the caller dropped the last reference.
template <class Handle>
bool dropRef(Handle* handle, const char* function) {
    const long before = handle->refs.fetch_sub(1, std::memory_order_acq_rel);
    if (PELTO_UNLIKELY(before <= 0)) {
        contractViolation(function, "remove_ref on a handle whose count is already zero");
    }
    return before == 1;
}

}  // namespace pelto::standin

#endif  // PELTO_STANDIN_INTERNAL_H
