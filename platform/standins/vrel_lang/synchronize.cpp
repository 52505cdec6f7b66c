// vrel::lang: IObject and Synchronize, one recursive lock per type identity.
//
// A type identity may have several std::type_info objects (one per shared library
// that emits its own), all equal under operator==. Each address seen is entered in
// a fixed table of lock-free lists, so finding the lock of a known address is a
// few acquire loads. An address not yet seen goes to the slow path, which maps the
// identity to its lock under a global mutex and enters the new address as an alias.
// Entries and locks are never freed, so no destruction order at exit can bite.
// Built with hidden visibility; only the public header's declarations are exported.
#pragma GCC visibility push(default)
#include <vrel/lang/Synchronize.h>
#pragma GCC visibility pop

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace vrel::lang {

IObject::~IObject() = default;

const IObject* IObject::getNoCaller() { return nullptr; }

namespace {

using Lock = std::recursive_mutex;

// One type_info address and the lock of its identity. Immutable once published.
struct Entry {
    const std::type_info* type;
    Lock* lock;
    const Entry* next;
};

constexpr unsigned kBucketBits = 8;
constexpr std::size_t kBucketCount = std::size_t{1} << kBucketBits;

std::size_t bucketOf(const std::type_info& type) {
    // Fibonacci hashing of the address; the low bits are alignment.
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&type));
    return static_cast<std::size_t>(((address >> 3) * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits));
}

// Heads of the lists. Zero-initialised before any dynamic initialisation runs.
std::atomic<const Entry*> buckets[kBucketCount];

struct Registry {
    std::mutex mutex;
    // type_index compares and hashes by operator==, so all aliases meet here.
    std::unordered_map<std::type_index, Lock*> locks;
};

Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

Lock* findKnown(const std::type_info& type, std::size_t bucket) {
    for (const Entry* entry = buckets[bucket].load(std::memory_order_acquire); entry != nullptr;
         entry = entry->next) {
        if (entry->type == &type) return entry->lock;
    }
    return nullptr;
}

[[gnu::noinline]] Lock* enter(const std::type_info& type, std::size_t bucket) {
    Registry& r = registry();
    const std::lock_guard<std::mutex> guard(r.mutex);
    // Another thread may have entered this address meanwhile.
    if (Lock* known = findKnown(type, bucket)) return known;

    Lock*& lock = r.locks[std::type_index(type)];
    if (lock == nullptr) lock = new Lock;
    // Only this thread pushes (under the mutex); readers see a complete entry.
    auto* const entry = new Entry{&type, lock, buckets[bucket].load(std::memory_order_relaxed)};
    buckets[bucket].store(entry, std::memory_order_release);
    return lock;
}

Lock* lockOf(const std::type_info& type) {
    const std::size_t bucket = bucketOf(type);
    if (Lock* known = findKnown(type, bucket)) return known;
    return enter(type, bucket);
}

}  // namespace

Synchronize::Synchronize(const std::type_info& type, const IObject* /*caller*/)
    : lock_(lockOf(type)) {
    static_cast<Lock*>(lock_)->lock();
}

Synchronize::~Synchronize() { static_cast<Lock*>(lock_)->unlock(); }

}  // namespace vrel::lang
