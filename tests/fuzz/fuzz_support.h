// What the fuzz targets share: the reader of their input and the report of a
// broken invariant.
#ifndef PELTO_TESTS_FUZZ_FUZZ_SUPPORT_H
#define PELTO_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace pelto_fuzz {

// Ends the run, so that libFuzzer keeps the input that broke the invariant.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void expect(bool condition, const char* what) {
    if (!condition) broken(what);
}

// Reads the program; an exhausted input reads as zeros.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return size_ == 0; }
    std::size_t remaining() const { return size_; }

    std::uint8_t byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    // From 0 up to bound - 1; bound is not 0.
    std::size_t below(std::size_t bound) { return byte() % bound; }
    std::int32_t integer() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value = value << 8 | byte();
        std::int32_t result;
        std::memcpy(&result, &value, sizeof result);
        return result;
    }
    bool flag() { return byte() % 2 == 1; }
    std::string text() {
        const std::size_t length = std::min<std::size_t>(byte() | std::size_t{byte()} << 8, size_);
        std::string result(reinterpret_cast<const char*>(data_), length);
        data_ += length;
        size_ -= length;
        return result;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

}  // namespace pelto_fuzz

#endif  // PELTO_TESTS_FUZZ_FUZZ_SUPPORT_H
