// The value types driven by a byte string. The first byte picks a type; the
// rest is a program of operations on three values of it: setters with arbitrary
// integers, strings and curves (nested values built the same way), copies,
// assignments, comparisons, text forms and flat round trips. Checked as it goes:
// a getter gives back what its setter was given (a string up to its first NUL),
// a == copy, !(a < a), exactly one of a < b, b < a, a == b, equal values have
// equal text forms, a value survives a flat round trip; and after each input
// the flat layer's live objects are what they were.
#include <pelto/testing.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/curve.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/pelto_tostring.h>
#include <vrel/iface/pelto/transfer_info.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/flat_values.h"
#include "support/value_fields.h"

namespace {

using namespace vrel::iface::pelto;

using pelto_fuzz::expect;
using pelto_fuzz::Input;

Curve curveFrom(Input& in) {
    Curve result(std::min<std::size_t>(in.byte(), in.remaining() / 4));
    for (auto& entry : result) entry = in.integer();
    return result;
}

template <class X>
X fuzzed(Input& in, int depth);

// A value of the kind read from the input; a nested value is built the same
// way, to a depth of three.
template <class Kind>
auto fuzzedOf(Input& in, int depth) {
    if constexpr (std::is_same_v<Kind, pelto::lists::Int>) {
        return int{in.integer()};
    } else if constexpr (std::is_same_v<Kind, pelto::lists::Bool>) {
        return in.flag();
    } else if constexpr (std::is_same_v<Kind, pelto::lists::String>) {
        return in.text();
    } else if constexpr (std::is_same_v<Kind, pelto::lists::Curve>) {
        return curveFrom(in);
    } else {
        return fuzzed<typename pelto_test::ObjectOf<Kind>::Type>(in, depth);
    }
}

// What a getter gives back after its setter was given value: a string up to
// its first NUL.
template <class T>
T crossed(const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        return value.substr(0, value.find('\0'));
    } else {
        return value;
    }
}

// A field setter reads its argument, sets it and checks the getter; an
// optional field has a clear besides, which checks has.
template <class X>
using Setter = std::function<void(X&, Input&, int depth)>;

template <class X>
const std::vector<Setter<X>>& setters() {
    static const std::vector<Setter<X>> all = [] {
        std::vector<Setter<X>> made;
        pelto_test::forEachField<X>([&](auto field) {
            using F = decltype(field);
            made.emplace_back([](X& v, Input& in, int depth) {
                const auto value = fuzzedOf<typename F::Kind>(in, depth);
                (v.*F::set)(value);
                expect((v.*F::get)() == crossed(value), F::name);
            });
            if constexpr (F::optional) {
                made.emplace_back([](X& v, Input&, int) {
                    (v.*F::clear)();
                    expect(!(v.*F::has)(), F::name);
                });
            }
        });
        return made;
    }();
    return all;
}

template <class X>
X fuzzed(Input& in, int depth) {
    X value;
    const auto& all = setters<X>();
    for (int count = in.byte() % 4; count > 0 && depth < 3; --count) {
        all[in.byte() % all.size()](value, in, depth + 1);
    }
    return value;
}

template <class X>
using Fields = pelto_test::FlatForm<X>;

template <class X>
void expectConsistent(const X& a) {
    expect(a == a && !(a != a), "a value differs from itself");
    expect(!(a < a) && a <= a && a >= a && !(a > a), "a value is ordered before itself");
}

template <class X>
void expectComparable(const X& a, const X& b) {
    const bool less = a < b;
    const bool greater = b < a;
    const bool equal = a == b;
    expect(less + greater + equal == 1, "not exactly one of a < b, b < a, a == b");
    expect(equal == (b == a) && (a != b) == !equal, "equality is not symmetric");
    expect((a > b) == greater && (a <= b) == !greater && (a >= b) == !less, "the operators disagree");
    if (equal) expect(a.toString() == b.toString(), "equal values with different text forms");
}

template <class X>
void expectCopiesEqual(const X& a) {
    const X copy(a);
    expect(copy == a && !(copy < a) && !(a < copy), "a copy is not equal");
    expect(copy.toString() == a.toString(), "a copy has another text form");
    std::ostringstream out;
    out << a;
    expect(out.str() == a.toString() && ToString(a) == a.toString(), "the text forms disagree");
}

template <class X>
void expectFlatRoundTrip(const X& a) {
    auto* const flat = Fields<X>::toFlat(a);
    const X back = Fields<X>::fromFlat(flat);
    Fields<X>::release(flat);
    expect(back == a && back.toString() == a.toString(), "a flat round trip changed the value");
}

template <class X>
void run(Input& in) {
    std::array<X, 3> values;
    const auto& all = setters<X>();
    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        X& a = values[op / 8 % 3];
        X& b = values[op / 32 % 3];
        switch (op % 8) {
            case 0:
            case 1: all[in.byte() % all.size()](a, in, 0); break;
            case 2:
                a = b;
                expect(a == b, "an assigned value is not equal");
                break;
            case 3: {
                X moved(std::move(b));
                expect(moved == b, "a moved-from value lost its value");
                a = std::move(moved);
                break;
            }
            case 4: expectCopiesEqual(a); break;
            case 5: expectComparable(a, b); break;
            case 6: expectFlatRoundTrip(a); break;
            default: a = fuzzed<X>(in, 0); break;
        }
        expectConsistent(a);
    }
    for (const X& value : values) {
        expectCopiesEqual(value);
        expectFlatRoundTrip(value);
        for (const X& other : values) expectComparable(value, other);
    }
}

void runCurve(Input& in) {
    const Curve curve = curveFrom(in);
    pelto_curve_t* const flat = ConvertCurve_TO_pelto_curve_h(curve);
    expect(pelto_curve__get_length(flat) == static_cast<pelto__int_t>(curve.size()), "flat curve length");
    expect(Convertpelto_curve_h_TO_Curve(flat) == curve, "a curve changed across the flat boundary");
    pelto_curve__remove_ref(flat);
    std::ostringstream out;
    out << curve;
    expect(ToString(curve) == out.str() && out.str().front() == '[' && out.str().back() == ']', "curve text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    {
        Input in(data, size);
        switch (in.byte() % 7) {
            case 0: run<Coordinates>(in); break;
            case 1: run<InkLimitInfo>(in); break;
            case 2: run<CmykCurves>(in); break;
            case 3: run<CalibrationInfo>(in); break;
            case 4: run<BitmapInfo>(in); break;
            case 5: run<TransferInfo>(in); break;
            default: runCurve(in); break;
        }
    }
    expect(pelto::testing::liveCounts() == before, "the flat layer's live objects changed");
    return 0;
}
