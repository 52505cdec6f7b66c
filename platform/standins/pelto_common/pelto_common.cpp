// The in-process pelto.common: strings, the call journal, failure injection and
// live-object counts. Curves and value types are in values.cpp, object types in
// objects.cpp.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal.h"

namespace pelto::standin {
namespace {

// The journal's truth is `on`, under the mutex; the bit in `hooks` only sends
// entry points to the slow path, so a call racing stopJournal cannot leak into the
// next journal.
struct Journal {
    // Guards both fields below. startJournal and stopJournal also change the kJournalOn bit in
    // hooks while holding it, so the flag and the bit move together.
    std::mutex mutex;
    bool on = false;
    std::vector<testing::JournalEntry> entries;
};

struct Failures {
    // Held for each use of the map, and while the kFailuresArmed bit changes, so the bit cannot be
    // cleared just after another thread has armed a function.
    std::mutex mutex;
    // Armed functions, with how many of their calls are still to pass before one fails.
    std::map<std::string, int, std::less<>> armed;
};

// Never destroyed: flat calls made by other libraries' static destructors at exit
// still find them.
Journal& journal() {
    static auto* const instance = new Journal;
    return *instance;
}

Failures& failures() {
    static auto* const instance = new Failures;
    return *instance;
}

// Keeps only whether each handle was null, never the pointer itself, so an entry stays valid after
// the handles are freed. The entry is built before the lock is taken, to keep the allocations out
// of the critical section, and is dropped if the journal is off.
void record(const char* function, std::initializer_list<const void*> handles) {
    testing::JournalEntry entry;
    entry.function = function;
    entry.nullArguments.reserve(handles.size());
    for (const void* handle : handles) entry.nullArguments.push_back(handle == nullptr);

    Journal& j = journal();
    const std::lock_guard<std::mutex> lock(j.mutex);
    if (j.on) j.entries.push_back(std::move(entry));
}

// Counts the call if its function is armed; true when it is the one to fail.
bool failureDue(const char* function) {
    Failures& f = failures();
    const std::lock_guard<std::mutex> lock(f.mutex);
    // The transparent comparator std::less<> lets the map be searched by string_view without
    // building a std::string.
    const auto armed = f.armed.find(std::string_view(function));
    if (armed == f.armed.end()) return false;
    // The post-decrement tests the old count. With failNextCall("f", 3) the stored count is 2: the
    // first call sees 2 and passes, the second sees 1 and passes, the third sees 0 and fails.
    if (armed->second-- > 0) return false;
    // An armed failure fires once; after the erase, later calls of the function pass again until
    // it is rearmed.
    f.armed.erase(armed);
    if (f.armed.empty()) hooks.fetch_and(~kFailuresArmed, std::memory_order_relaxed);
    return true;
}

#define PELTO_KIND_NAME(x, ...) #x,
// Indexed by the numeric value of HandleType, so the order here (string, curve, value types,
// object types) has to match the enumeration's.
constexpr std::array<const char*, testing::kHandleTypeCount> kHandleTypeNames = {
    "string", "curve", PELTO_VALUE_TYPES(PELTO_KIND_NAME) PELTO_OBJECT_TYPES(PELTO_KIND_NAME)};
#undef PELTO_KIND_NAME

}  // namespace

// The call is journalled before the failure check, so a call that is made to fail still appears in
// the journal. The result only tells the caller that the call is due to fail; enterSlow turns it
// into the exception.
bool recordCall(const char* function, std::initializer_list<const void*> handles) {
    const unsigned state = hooks.load(std::memory_order_relaxed);
    if ((state & kJournalOn) != 0) record(function, handles);
    return (state & kFailuresArmed) != 0 && failureDue(function);
}

void injectedFailure() { throw std::bad_alloc(); }

void enterSlow(const char* function, std::initializer_list<const void*> handles) {
    if (recordCall(function, handles)) injectedFailure();
}

void contractViolation(const char* function, const char* what) {
    std::fprintf(stderr, "pelto.common: contract violation in %s: %s\n", function, what);
    std::fflush(stderr);
    std::abort();
}

void handleTypeViolation(const char* function, HandleType actual, HandleType expected) {
    std::fprintf(
        stderr,
        "pelto.common: contract violation in %s: a handle of type %s where type %s is due\n",
        function, testing::handleTypeName(actual), testing::handleTypeName(expected));
    std::fflush(stderr);
    std::abort();
}

void freeString(pelto__string_h string) {
    // Returning before countFreed keeps a null release from upsetting the live count.
    if (string == nullptr) return;
    delete[] string;
    countFreed(HandleType::string);
}

pelto__string_h newString(const char* text) {
    // The extra byte is for the terminator: "abc" takes 4 bytes, and the empty string takes 1.
    const std::size_t size = std::strlen(text) + 1;
    char* const string = new char[size];
    std::memcpy(string, text, size);
    // Counted only once the allocation has succeeded, so a throwing new leaves the count as it
    // was.
    countNew(HandleType::string);
    return string;
}

}  // namespace pelto::standin

using namespace pelto::standin;

pelto__string_h pelto_string__construct(const char* text) {
    PELTO_ENTRY(text);
    return newString(text != nullptr ? text : "");
}

void pelto_string__destruct(pelto__string_h string) { PELTO_RELEASE(string, freeString(string)); }

namespace pelto::testing {

const char* handleTypeName(HandleType type) {
    const auto index = static_cast<std::size_t>(type);
    // The bounds check lets handleTypeViolation print a type value that lies outside the table.
    return index < kHandleTypeNames.size() ? kHandleTypeNames[index] : "unknown";
}

long LiveCounts::total() const {
    long sum = 0;
    for (const long count : counts) sum += count;
    return sum;
}

std::ostream& operator<<(std::ostream& os, const LiveCounts& counts) {
    const char* separator = "";
    for (std::size_t i = 0; i < kHandleTypeCount; ++i) {
        // Kinds with no live objects are skipped, so counts of 2 strings and 1 curve print as
        // "string=2, curve=1" and all-zero counts print nothing.
        if (counts.counts[i] == 0) continue;
        os << separator << kHandleTypeNames[i] << '=' << counts.counts[i];
        separator = ", ";
    }
    return os;
}

LiveCounts liveCounts() {
    LiveCounts result;
    for (std::size_t i = 0; i < kHandleTypeCount; ++i) {
        // Each counter is loaded on its own; the result is a consistent picture only while no
        // other thread creates or frees objects.
        result.counts[i] = standin::live[i].load(std::memory_order_relaxed);
    }
    return result;
}

// A call of f with a live handle and a null one reads "f(h,null)"; one without handles reads
// "f()".
std::string JournalEntry::text() const {
    std::string result = function;
    result += '(';
    for (std::size_t i = 0; i < nullArguments.size(); ++i) {
        if (i != 0) result += ',';
        result += nullArguments[i] ? "null" : "h";
    }
    result += ')';
    return result;
}

void startJournal() {
    standin::Journal& j = standin::journal();
    const std::lock_guard<std::mutex> lock(j.mutex);
    j.entries.clear();
    j.on = true;
    standin::hooks.fetch_or(standin::kJournalOn, std::memory_order_relaxed);
}

std::vector<JournalEntry> stopJournal() {
    standin::Journal& j = standin::journal();
    const std::lock_guard<std::mutex> lock(j.mutex);
    j.on = false;
    standin::hooks.fetch_and(~standin::kJournalOn, std::memory_order_relaxed);
    // Leaves an empty vector behind, and the caller owns the recorded entries.
    return std::exchange(j.entries, {});
}

std::vector<std::string> functionNames(const std::vector<JournalEntry>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const JournalEntry& entry : entries) names.push_back(entry.function);
    return names;
}

std::vector<std::string> texts(const std::vector<JournalEntry>& entries) {
    std::vector<std::string> result;
    result.reserve(entries.size());
    for (const JournalEntry& entry : entries) result.push_back(entry.text());
    return result;
}

void failNextCall(const std::string& function, int occurrence) {
    // Zero and negative occurrences mean the very next call.
    if (occurrence < 1) occurrence = 1;
    standin::Failures& f = standin::failures();
    const std::lock_guard<std::mutex> lock(f.mutex);
    // Assigning replaces the count of a function that is already armed; the two requests do not
    // add up.
    f.armed[function] = occurrence - 1;
    standin::hooks.fetch_or(standin::kFailuresArmed, std::memory_order_relaxed);
}

void clearFailures() {
    standin::Failures& f = standin::failures();
    const std::lock_guard<std::mutex> lock(f.mutex);
    f.armed.clear();
    standin::hooks.fetch_and(~standin::kFailuresArmed, std::memory_order_relaxed);
}

}  // namespace pelto::testing
