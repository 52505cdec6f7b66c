// The replaced global allocation functions: each allocation bumps a counter of
// the calling thread, then goes to malloc as the default ones do.
#include "allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

// Funnels the operator new forms into two helpers, one for default and one for explicit alignment,
// which count a request before they try to serve it. The nothrow forms call the same helpers and
// turn an exception into a null pointer, so failed requests are counted too. The operator delete
// forms share free, which takes memory from malloc and aligned_alloc alike, and they leave the
// count alone. The count only grows, so a measurement is the difference between two
// threadAllocations() calls on one thread.
thread_local std::uint64_t allocations = 0;

void* allocate(std::size_t size) {
    ++allocations;
    // malloc(0) may return null, which the loop would take for exhausted memory.
    if (size == 0) size = 1;
    // A handler may free some memory and return, so the request is tried again until it succeeds,
    // no handler is installed or the handler throws.
    for (;;) {
        if (void* memory = std::malloc(size)) return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    ++allocations;
    const auto align = static_cast<std::size_t>(alignment);
    // With size 100 and align 64 this gives 163 / 64 * 64 = 128. Size 0 gives 0, which the call
    // below replaces with one full alignment unit.
    const std::size_t rounded = (size + align - 1) / align * align;  // aligned_alloc wants a multiple
    for (;;) {
        if (void* memory = std::aligned_alloc(align, rounded != 0 ? rounded : align)) return memory;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

std::uint64_t pelto_bench::threadAllocations() { return allocations; }

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // Anything thrown by a new handler is caught as well, since an exception leaving a noexcept
    // function would end the program.
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
