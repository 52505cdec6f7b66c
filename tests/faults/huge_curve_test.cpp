// A curve longer than a flat length can hold: 2^31 entries, one more than the
// largest pelto__int_t. Its 8 GiB exist in address space only: this program's
// operator new maps one 2 MiB block of memory over and over for an allocation
// that large, so every entry shares the same few pages.
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/curve.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>

#include "support/sanitizers.h"

namespace {

constexpr std::size_t kMirroredFrom = std::size_t{1} << 32;  // allocations this large are mirrored
constexpr std::size_t kBlock = std::size_t{2} << 20;

// The one mirrored allocation that may exist at a time.
struct Mirrored {
    std::mutex mutex;
    void* base = nullptr;
    std::size_t length = 0;
};
Mirrored& mirrored() {
    static Mirrored instance;
    return instance;
}

void* mirror(std::size_t size) {
    Mirrored& m = mirrored();
    const std::lock_guard<std::mutex> guard(m.mutex);
    if (m.base != nullptr) throw std::bad_alloc();
    const std::size_t length = (size + kBlock - 1) / kBlock * kBlock;
    const int block = memfd_create("mirrored curve", MFD_CLOEXEC);
    if (block < 0) throw std::bad_alloc();
    void* base = nullptr;
    if (ftruncate(block, static_cast<off_t>(kBlock)) == 0) {
        base = mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    if (base == MAP_FAILED) base = nullptr;
    for (std::size_t offset = 0; base != nullptr && offset < length; offset += kBlock) {
        if (mmap(static_cast<char*>(base) + offset, kBlock, PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED | MAP_POPULATE, block, 0) == MAP_FAILED) {
            munmap(base, length);
            base = nullptr;
        }
    }
    close(block);
    if (base == nullptr) throw std::bad_alloc();
    m.base = base;
    m.length = length;
    return base;
}

bool unmirror(void* memory) {
    Mirrored& m = mirrored();
    const std::lock_guard<std::mutex> guard(m.mutex);
    if (memory == nullptr || memory != m.base) return false;
    munmap(m.base, m.length);
    m.base = nullptr;
    return true;
}

}  // namespace

// Not inlined, so the compiler does not pair a new-expression with free().
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (size >= kMirroredFrom) return mirror(size);
    if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* memory) noexcept {
    if (!unmirror(memory)) std::free(memory);
}
[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace {

using namespace vrel::iface::pelto;

TEST(HugeCurve, ACurveLongerThanAFlatLengthThrowsBeforeAnyFlatCall) {
    if (pelto_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer would shadow all 8 GiB";
    const Curve huge(std::size_t{std::numeric_limits<pelto__int_t>::max()} + 1);
    CmykCurves curves;
    curves.setC(Curve{1, 2});

    pelto::testing::startJournal();
    pelto_curve_t* flat = nullptr;
    EXPECT_THROW(flat = ConvertCurve_TO_pelto_curve_h(huge), std::length_error);
    EXPECT_TRUE(pelto::testing::stopJournal().empty()) << "a flat call was made";
    pelto_curve__remove_ref(flat);

    EXPECT_THROW(curves.setC(huge), std::length_error);
    EXPECT_EQ(curves.getC(), (Curve{1, 2}));
}

}  // namespace
