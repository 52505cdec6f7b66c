// Interposers of the flat functions that repeat within one member. Each is an
// extern "C" definition of the flat function in the test binary, which exports
// it (ENABLE_EXPORTS), so the component's calls reach it before the flat layer;
// it counts the call and forwards it to the flat layer's own definition.
#include "faults/interpose.h"

#include <dlfcn.h>
#include <pelto/common.h>
#include <pelto/testing.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace pelto_faults {
namespace {

// One armed count at a time, with every field guarded by mutex. The thread is recorded so that
// calls from other threads don't use up the count.
struct Counting {
    std::mutex mutex;
    std::string function;
    int remaining = 0;
    std::thread::id thread;
};
// Kept outside Counting so that an interposed call can test it without the lock. Stores to it are
// made with the mutex held.
std::atomic<bool> counting{false};

Counting& state() {
    static Counting instance;
    return instance;
}

// A function-local static, so the set exists by the time the first Registration object inserts
// into it during static initialization.
std::set<std::string>& interposed() {
    static std::set<std::string> names;
    return names;
}

struct Registration {
    explicit Registration(const char* function) { interposed().insert(function); }
};

void beforeCall(const char* function) {
    // Unarmed calls leave here without locking.
    if (!counting.load(std::memory_order_acquire)) return;
    Counting& c = state();
    const std::lock_guard<std::mutex> guard(c.mutex);
    // Checked again under the lock, because the count may have been disarmed or used up since the
    // first check.
    if (!counting.load(std::memory_order_relaxed) || c.thread != std::this_thread::get_id() ||
        c.function != function) {
        return;
    }
    // Armed with occurrence 3, the first two matching calls leave 2 and 1; the third reaches 0 and
    // requests the failure before its interposer forwards it.
    if (--c.remaining == 0) {
        // Cleared before failNextCall, so an interposed call made from there on this thread
        // returns at the first check instead of locking the held mutex again.
        counting.store(false, std::memory_order_relaxed);
        pelto::testing::failNextCall(function);
    }
}

// The flat layer's definition: the next one after the test binary.
template <class Function>
Function flatLayers(const char* function) {
    // RTLD_NEXT skips the binary holding this code; a default lookup could return the interposer
    // itself, which would then call itself without end.
    void* const symbol = dlsym(RTLD_NEXT, function);
    if (symbol == nullptr) {
        std::fprintf(stderr, "interpose: %s not found in the flat layer\n", function);
        std::abort();
    }
    // The bytes are copied because C++ does not guarantee a cast from an object pointer to a
    // function pointer.
    Function result;
    static_assert(sizeof result == sizeof symbol);
    std::memcpy(&result, &symbol, sizeof result);
    return result;
}

}  // namespace

bool isInterposed(const std::string& function) { return interposed().count(function) != 0; }

// Counts from 1 and only on the calling thread, so arm on the thread that will make the calls. A
// new call replaces the previous count. The name isn't checked here: without an interposer the
// count never moves, which isInterposed can tell beforehand.
void armCounted(const std::string& function, int occurrence) {
    Counting& c = state();
    const std::lock_guard<std::mutex> guard(c.mutex);
    c.function = function;
    c.remaining = occurrence;
    c.thread = std::this_thread::get_id();
    counting.store(true, std::memory_order_release);
}

// Harmless when nothing is armed. It stops the counting only and does not withdraw a failure
// already passed to failNextCall.
void disarmCounted() {
    Counting& c = state();
    const std::lock_guard<std::mutex> guard(c.mutex);
    counting.store(false, std::memory_order_relaxed);
}

}  // namespace pelto_faults

// The parameter list is written out, so the compiler checks each interposer
// against the declaration in pelto/common.h.
#define PELTO_INTERPOSE(Result, function, parameters, arguments)                                    \
    extern "C" Result function parameters {                                                        \
        pelto_faults::beforeCall(#function);                                                       \
        static const auto flat = pelto_faults::flatLayers<decltype(&function)>(#function);         \
        return flat arguments;                                                                     \
    }                                                                                              \
    namespace {                                                                                    \
    const pelto_faults::Registration registered_##function(#function);                             \
    }

// For coordinates this defines pelto_coordinates__construct, __copy, __add_ref and __remove_ref.
// The type must have all four, with a construct that takes no arguments.
#define PELTO_INTERPOSE_VALUE(x)                                                                    \
    PELTO_INTERPOSE(pelto_##x##_t*, pelto_##x##__construct, (), ())                                 \
    PELTO_INTERPOSE(pelto_##x##_t*, pelto_##x##__copy, (pelto_##x##_t * value), (value))            \
    PELTO_INTERPOSE(void, pelto_##x##__add_ref, (pelto_##x##_t * value), (value))                   \
    PELTO_INTERPOSE(void, pelto_##x##__remove_ref, (pelto_##x##_t * value), (value))

#define PELTO_INTERPOSE_GETTER(x, field, Out) \
    PELTO_INTERPOSE(void, pelto_##x##_get_##field, (pelto_##x##_t * value, Out * out), (value, out))

// Strings and curves are spelled out because their construct functions take an argument, which
// PELTO_INTERPOSE_VALUE does not allow for.
PELTO_INTERPOSE(pelto__string_h, pelto_string__construct, (const char* text), (text))
PELTO_INTERPOSE(void, pelto_string__destruct, (pelto__string_h string), (string))

PELTO_INTERPOSE(pelto_curve_t*, pelto_curve__construct, (pelto__int_t length), (length))
PELTO_INTERPOSE(void, pelto_curve__remove_ref, (pelto_curve_t * curve), (curve))
PELTO_INTERPOSE(pelto__int_t, pelto_curve__get_length, (pelto_curve_t * curve), (curve))
PELTO_INTERPOSE(void, pelto_curve_set,
                (pelto_curve_t * curve, pelto__int_t index, pelto_color_channel_value_t value),
                (curve, index, value))
PELTO_INTERPOSE(pelto_color_channel_value_t, pelto_curve_get, (pelto_curve_t * curve, pelto__int_t index),
                (curve, index))

PELTO_INTERPOSE_VALUE(coordinates)
PELTO_INTERPOSE_VALUE(ink_limit_info)
PELTO_INTERPOSE_VALUE(cmyk_curves)
PELTO_INTERPOSE_VALUE(calibration_info)
PELTO_INTERPOSE_VALUE(bitmap_info)
PELTO_INTERPOSE_VALUE(transfer_info)

// TransferInfo's text reads two Coordinates.
PELTO_INTERPOSE_GETTER(coordinates, left, pelto__int_t)
PELTO_INTERPOSE_GETTER(coordinates, top, pelto__int_t)
PELTO_INTERPOSE_GETTER(coordinates, right, pelto__int_t)
PELTO_INTERPOSE_GETTER(coordinates, bottom, pelto__int_t)
