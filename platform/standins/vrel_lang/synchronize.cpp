// vrel::lang: IObject and Synchronize, one recursive lock per type identity.
//
// A type identity may have several std::type_info objects (one per shared library
// that emits its own), all equal under operator==. Each address seen is entered in
// a fixed table of lock-free lists, so finding the lock of a known address is a
// few acquire loads. An address not yet seen goes to the slow path, which maps the
// identity to its lock under a global mutex and enters the new address as an alias.
// Entries and locks are never freed, so no destruction order at exit can bite.
//
// The lock is a futex word with an owner and a depth rather than a pthread
// recursive mutex: an uncontended lock and unlock is then one atomic
// read-modify-write each, with no call into libpthread, and the component
// takes one around every registry conversion. ThreadSanitizer cannot tell a
// futex word from any other atomic, so in its build the lock tells it what it
// is (its mutex annotations): it then orders what the lock protects, and
// reports locks taken in both orders as a potential deadlock.
// Built with hidden visibility; only the public header's declarations are exported.
#pragma GCC visibility push(default)
#include <vrel/lang/Synchronize.h>
#pragma GCC visibility pop

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define VREL_LANG_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VREL_LANG_THREAD_SANITIZER 1
#endif
#endif
#ifdef VREL_LANG_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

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

// What the lock tells ThreadSanitizer; nothing in other builds. Every lock and
// unlock is announced, a recursive one too: the lock is created reentrant, so
// ThreadSanitizer counts the depth itself.
struct Annotation {
#ifdef VREL_LANG_THREAD_SANITIZER
    static void created(void* lock) {
        __tsan_mutex_create(lock, __tsan_mutex_write_reentrant | __tsan_mutex_not_static);
    }
    static void beforeLock(void* lock) { __tsan_mutex_pre_lock(lock, 0); }
    static void afterLock(void* lock) { __tsan_mutex_post_lock(lock, 0, 0); }
    static void beforeUnlock(void* lock) { __tsan_mutex_pre_unlock(lock, 0); }
    static void afterUnlock(void* lock) { __tsan_mutex_post_unlock(lock, 0); }
#else
    static void created(void*) {}
    static void beforeLock(void*) {}
    static void afterLock(void*) {}
    static void beforeUnlock(void*) {}
    static void afterUnlock(void*) {}
#endif
};

// A recursive lock. The word is 0 when free, 1 when held, 2 when held and
// another thread may be waiting in the kernel (the three-state futex mutex).
// owner is read without ordering: a thread finds its own identity there only
// if it stored it itself and has not cleared it, whatever other threads do.
// depth is touched only by the owner.
class Lock {
public:
    Lock() { Annotation::created(this); }

    void lock() {
        Annotation::beforeLock(this);
        const void* const self = threadIdentity();
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
        } else {
            int expected = 0;
            if (!word_.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                               std::memory_order_relaxed)) {
                lockContended();
            }
            owner_.store(self, std::memory_order_relaxed);
            depth_ = 1;
        }
        Annotation::afterLock(this);
    }

    void unlock() {
        Annotation::beforeUnlock(this);
        if (--depth_ == 0) {
            owner_.store(nullptr, std::memory_order_relaxed);
            if (word_.exchange(0, std::memory_order_release) == 2) wakeOne();
        }
        Annotation::afterUnlock(this);
    }

private:
    // The address of a thread-local object names the thread. Initial-exec: one
    // load from the thread pointer rather than a __tls_get_addr call (the
    // library is loaded with the program, where static TLS is available).
    static const void* threadIdentity() {
        [[gnu::tls_model("initial-exec")]] static thread_local char identity;
        return &identity;
    }

    [[gnu::noinline]] void lockContended() {
        while (word_.exchange(2, std::memory_order_acquire) != 0) {
            syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        }
    }

    [[gnu::noinline]] void wakeOne() {
        syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

    int* word() { return reinterpret_cast<int*>(&word_); }

    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

    std::atomic<int> word_{0};
    std::atomic<const void*> owner_{nullptr};
    unsigned long depth_ = 0;
};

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
    static auto* const instance = new Registry;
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
