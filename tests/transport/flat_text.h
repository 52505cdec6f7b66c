// Flat arguments and values as text, by their kinds in <pelto/common_lists.h>,
// so that what one process sends and what the other receives compare exactly:
// strings as hex bytes (or null), booleans as their byte, values field by field
// (an absent optional field as "none"), an object as h (or null). Also sample
// values with every field set.
#ifndef PELTO_TESTS_TRANSPORT_FLAT_TEXT_H
#define PELTO_TESTS_TRANSPORT_FLAT_TEXT_H

#include <pelto/common_lists.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

namespace transport_test {

namespace lists = ::pelto::lists;

inline std::string hexOf(const char* text) {
    if (text == nullptr) return "null";
    std::string hex = "\"";
    char digits[3];
    for (const char* c = text; *c != '\0'; ++c) {
        std::snprintf(digits, sizeof(digits), "%02x", static_cast<unsigned char>(*c));
        hex += digits;
    }
    return hex + "\"";
}

// Calls function(static_cast<T*>(nullptr)) for each type of the list.
template <class... T, class Function>
void forEachType(lists::List<T...>, Function&& function) {
    (function(static_cast<T*>(nullptr)), ...);
}

template <class Kind>
struct FlatText;

template <class H>
std::string valueText(H* value);

template <>
struct FlatText<lists::Int> {
    static std::string of(pelto__int_t value) { return std::to_string(value); }
};
template <>
struct FlatText<lists::TransferResult> {
    static std::string of(pelto_transfer_result_t value) { return "r" + std::to_string(value); }
};
template <>
struct FlatText<lists::Bool> {
    static std::string of(pelto__boolean_t value) { return "b" + std::to_string(static_cast<unsigned char>(value)); }
};
template <>
struct FlatText<lists::String> {
    static std::string of(pelto__string_h value) { return hexOf(value); }
};
template <>
struct FlatText<lists::IntOut> {
    static std::string of(pelto__int_t* value) { return value != nullptr ? "&" + std::to_string(*value) : "null"; }
};
template <>
struct FlatText<lists::Curve> {
    static std::string of(pelto_curve_t* curve) {
        std::string text = "[";
        const pelto__int_t length = pelto_curve__get_length(curve);
        for (pelto__int_t i = 0; i < length; ++i) {
            if (i != 0) text += ",";
            text += std::to_string(pelto_curve_get(curve, i));
        }
        return text + "]";
    }
};
template <class H>
struct FlatText<lists::Value<H>> {
    static std::string of(H* value) { return valueText(value); }
};
template <class H>
struct FlatText<lists::Object<H>> {
    static std::string of(H* object) { return object != nullptr ? "h" : "null"; }
};

// A value field by field: "bitmap_info{cnt_scanlines=3,...}".
template <class H>
std::string valueText(H* value) {
    if (value == nullptr) return "null";
    std::string text = std::string(lists::ValueTraits<H>::name) + "{";
    const char* separator = "";
    forEachType(typename lists::ValueTraits<H>::Fields{}, [&](auto* tag) {
        using F = std::remove_pointer_t<decltype(tag)>;
        text += separator;
        separator = ",";
        text += F::name;
        text += "=";
        if constexpr (F::presence == lists::Presence::Optional) {
            if (F::has(value) == 0) {
                text += "none";
                return;
            }
        }
        typename F::Kind::Flat field{};
        F::get(value, &field);
        text += FlatText<typename F::Kind>::of(field);
        lists::release(field);
    });
    return text + "}";
}

// A value with every field set to something that would show a field lost or
// mixed up: numbers from `seed`, strings of every byte, booleans that are not
// 0 or 1, curves of several entries, optional values present unless `optional`
// is false.
template <class H>
H* sampleValue(int seed, bool optional = true);

template <class Kind>
struct Sample;
template <>
struct Sample<lists::Int> {
    static pelto__int_t make(int seed, bool) { return seed % 2 == 0 ? -1000 * seed - 7 : 2147480000 + seed; }
};
template <>
struct Sample<lists::Bool> {
    static pelto__boolean_t make(int seed, bool) { return static_cast<pelto__boolean_t>(0x40 + seed); }
};
template <>
struct Sample<lists::String> {
    static pelto__string_h make(int seed, bool) {
        std::string text;
        for (int c = 1; c < 256; ++c) text += static_cast<char>((c + seed) % 255 + 1);
        return pelto_string__construct(text.c_str());
    }
};
template <>
struct Sample<lists::Curve> {
    static pelto_curve_t* make(int seed, bool) {
        pelto_curve_t* const curve = pelto_curve__construct(3 + seed % 4);
        for (pelto__int_t i = 0; i < pelto_curve__get_length(curve); ++i)
            pelto_curve_set(curve, i, seed * 100 - i * 37);
        return curve;
    }
};
template <class N>
struct Sample<lists::Value<N>> {
    static N* make(int seed, bool optional) { return sampleValue<N>(seed, optional); }
};

template <class H>
H* sampleValue(int seed, bool optional) {
    H* const value = lists::ValueTraits<H>::construct();
    int next = seed;
    forEachType(typename lists::ValueTraits<H>::Fields{}, [&](auto* tag) {
        using F = std::remove_pointer_t<decltype(tag)>;
        ++next;
        if constexpr (F::presence == lists::Presence::Optional) {
            if (!optional) return;
        }
        auto field = Sample<typename F::Kind>::make(next, optional);
        F::set(value, field);
        lists::release(field);
    });
    return value;
}

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_FLAT_TEXT_H
