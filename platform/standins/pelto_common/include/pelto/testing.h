// Testing facilities of the in-process pelto.common: live-object counts,
// reference counts, deferred destruction, a call journal and failure injection.
// Only tests, examples and benchmarks include this header; the component never does.
#ifndef PELTO_TESTING_H
#define PELTO_TESTING_H

#include <pelto/common.h>
#include <pelto/common_lists.h>

#include <array>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace pelto::testing {

// Everything the flat layer allocates, by handle type: strings, curves, then the value
// and object types of <pelto/common_lists.h>, each under its flat name.
#define PELTO_TESTING_HANDLE_TYPE(x, ...) x,
enum class HandleType : std::size_t {
    string,
    curve,
    PELTO_VALUE_TYPES(PELTO_TESTING_HANDLE_TYPE) PELTO_OBJECT_TYPES(PELTO_TESTING_HANDLE_TYPE)
};
#undef PELTO_TESTING_HANDLE_TYPE
#define PELTO_TESTING_COUNT(x, ...) +1
inline constexpr std::size_t kHandleTypeCount =
    2 PELTO_VALUE_TYPES(PELTO_TESTING_COUNT) PELTO_OBJECT_TYPES(PELTO_TESTING_COUNT);
#undef PELTO_TESTING_COUNT

const char* handleTypeName(HandleType type);

// How many objects of each kind are alive. An object whose destroy callback is
// queued (deferred mode) is still alive.
struct LiveCounts {
    std::array<long, kHandleTypeCount> counts{};

    long operator[](HandleType type) const { return counts[static_cast<std::size_t>(type)]; }
    long total() const;
    friend bool operator==(const LiveCounts& a, const LiveCounts& b) {
        return a.counts == b.counts;
    }
    friend bool operator!=(const LiveCounts& a, const LiveCounts& b) { return !(a == b); }
};
std::ostream& operator<<(std::ostream& os, const LiveCounts& counts);  // only non-zero kinds

LiveCounts liveCounts();

// The current reference count of a live handle (0 while it is dying).
long referenceCount(pelto_curve_t* handle);
#define PELTO_TESTING_REFERENCE_COUNT(x, ...) long referenceCount(pelto_##x##_t* handle);
PELTO_VALUE_TYPES(PELTO_TESTING_REFERENCE_COUNT)
PELTO_OBJECT_TYPES(PELTO_TESTING_REFERENCE_COUNT)
#undef PELTO_TESTING_REFERENCE_COUNT

// Deferred destruction. While on, dropping the last reference of an object makes
// it dying (__try_add_ref fails) and queues its destroy callback instead of
// running it; runDeferredDestroys runs the queue in order, on the calling
// thread, including destroys queued by the callbacks it runs. Turning the mode
// off leaves the queue as it is. An object is freed after its destroy callback
// whatever the callback does; what it throws goes on to the caller of the
// release, or of runDeferredDestroys, which then leaves the rest of the queue
// for its next run.
void setDeferredDestroy(bool on);
std::size_t pendingDestroys();
std::size_t runDeferredDestroys();  // how many destroy callbacks ran

// The call journal records every flat call made while it is on, in order. Each
// entry names the function and tells, for each handle or string argument in
// order, whether it was null.
struct JournalEntry {
    std::string function;
    std::vector<bool> nullArguments;

    // "pelto_bitmap_write_chunk(h,null)": h for a non-null argument.
    std::string text() const;
    friend bool operator==(const JournalEntry& a, const JournalEntry& b) {
        return a.function == b.function && a.nullArguments == b.nullArguments;
    }
};
void startJournal();                      // clears and switches on
std::vector<JournalEntry> stopJournal();  // switches off and returns what was recorded
std::vector<std::string> functionNames(const std::vector<JournalEntry>& entries);
std::vector<std::string> texts(const std::vector<JournalEntry>& entries);

// Failure injection: the occurrence-th next call of the named flat function (the
// next one by default), on any thread, throws std::bad_alloc before it does
// anything; the calls before it pass. Arming a function again replaces its count.
// A release (__remove_ref, pelto_string__destruct) throws after it has given its
// reference back, as a flat layer's release passes on what a destroy callback
// threw: it cannot fail before.
void failNextCall(const std::string& function, int occurrence = 1);
void clearFailures();

// A curve whose __get_length reports the given length while it holds no entries
// (for a flat layer that misreports, such as a negative length).
pelto_curve_t* makeCurveReportingLength(pelto__int_t reportedLength);

}  // namespace pelto::testing

#endif  // PELTO_TESTING_H
