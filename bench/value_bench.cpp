// 6. Value accessors against the bare flat accessors: BitmapInfo's
//    cnt_scanlines getter and setter, and BitmapInfo::toString with every
//    nested value present against the same text written from the flat getters.
#include <benchmark/benchmark.h>
#include <pelto/common.h>
#include <pelto/common_lists.h>
#include <vrel/iface/pelto/bitmap_info.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include "allocation_counter.h"
#include "objects.h"
#include "registry.h"

namespace pelto_bench {
namespace {

using namespace vrel::iface::pelto;

// ---- the same text from the bare flat getters ---------------------------------------

namespace lists = ::pelto::lists;

template <class Handle>
void writeFields(std::ostream& out, Handle* value);

void writeCurve(std::ostream& out, pelto_curve_t* curve) {
    out << '[';
    const pelto__int_t length = pelto_curve__get_length(curve);
    for (pelto__int_t i = 0; i < length; ++i) out << (i != 0 ? ", " : "") << pelto_curve_get(curve, i);
    out << ']';
}

// A field's value as the flat getter gives it, and the end of what it gave.
template <class Field>
void writeValue(std::ostream& out, typename Field::Handle* value) {
    using Kind = typename Field::Kind;
    typename Kind::Flat flat{};
    Field::get(value, &flat);
    if constexpr (std::is_same_v<Kind, lists::Int>) {
        out << flat;
    } else if constexpr (std::is_same_v<Kind, lists::Bool>) {
        out << (flat != 0);
    } else if constexpr (std::is_same_v<Kind, lists::String>) {
        out << flat;
        pelto_string__destruct(flat);
    } else if constexpr (std::is_same_v<Kind, lists::Curve>) {
        writeCurve(out, flat);
        pelto_curve__remove_ref(flat);
    } else {
        writeFields(out, flat);
        lists::ValueTraits<typename Kind::Handle>::removeRef(flat);
    }
}

template <class... Fields, class Visit>
void forEachField(lists::List<Fields...>, Visit&& visit) {
    (visit(Fields{}), ...);
}

// The type name, then each field in order, an absent optional one as 'none'.
template <class Handle>
void writeFields(std::ostream& out, Handle* value) {
    out << lists::ValueTraits<Handle>::Name;
    const auto write = [&](auto field) {
        using Field = decltype(field);
        out << "; " << Field::name << '=';
        if constexpr (Field::presence == lists::Presence::Optional) {
            if (Field::has(value) == 0) {
                out << "'none'";
                return;
            }
        }
        writeValue<Field>(out, value);
    };
    forEachField(typename lists::ValueTraits<Handle>::Fields{}, write);
}

std::string flatBitmapInfoText(pelto_bitmap_info_t* info) {
    std::ostringstream out;
    writeFields(out, info);
    return out.str();
}

// ---- the values, built once ----------------------------------------------------------

struct Values {
    BitmapInfo info = fullBitmapInfo();
    pelto_bitmap_info_t* flat = ConvertBitmapInfo_TO_pelto_bitmap_info_h(info);

    Values() {
        if (info.toString() != flatBitmapInfoText(flat)) {
            std::fprintf(stderr, "pelto_bench: the flat text differs from BitmapInfo::toString\n%s\n%s\n",
                         info.toString().c_str(), flatBitmapInfoText(flat).c_str());
            std::abort();
        }
    }
    ~Values() { pelto_bitmap_info__remove_ref(flat); }
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;
};

std::unique_ptr<Values>& valuesSlot() {
    static std::unique_ptr<Values> instance;
    return instance;
}

Values& values() {
    auto& slot = valuesSlot();
    if (!slot) {
        slot = std::make_unique<Values>();
        atTeardown([] { valuesSlot().reset(); });
    }
    return *slot;
}

void flatGetCntScanlines(benchmark::State& state) {
    pelto_bitmap_info_t* const flat = values().flat;
    const AllocationScope allocations(state);
    for (auto _ : state) {
        pelto__int_t count = 0;
        pelto_bitmap_info_get_cnt_scanlines(flat, &count);
        benchmark::DoNotOptimize(count);
    }
}

void valueGetCntScanlines(benchmark::State& state) {
    const BitmapInfo& info = values().info;
    const AllocationScope allocations(state);
    for (auto _ : state) benchmark::DoNotOptimize(info.getCntScanlines());
}

void flatSetCntScanlines(benchmark::State& state) {
    pelto_bitmap_info_t* const flat = values().flat;
    const AllocationScope allocations(state);
    pelto__int_t count = 0;
    for (auto _ : state) pelto_bitmap_info_set_cnt_scanlines(flat, ++count);
}

void valueSetCntScanlines(benchmark::State& state) {
    BitmapInfo& info = values().info;
    const AllocationScope allocations(state);
    int count = 0;
    for (auto _ : state) info.setCntScanlines(++count);
}

void flatToString(benchmark::State& state) {
    pelto_bitmap_info_t* const flat = values().flat;
    const AllocationScope allocations(state);
    for (auto _ : state) benchmark::DoNotOptimize(flatBitmapInfoText(flat));
}

void valueToString(benchmark::State& state) {
    const BitmapInfo& info = values().info;
    const AllocationScope allocations(state);
    for (auto _ : state) benchmark::DoNotOptimize(info.toString());
}

const bool kRegistered = [] {
    add(kValues, "flat/get_cnt_scanlines", flatGetCntScanlines);
    add(kValues, "value/get_cnt_scanlines", valueGetCntScanlines);
    add(kValues, "flat/set_cnt_scanlines", flatSetCntScanlines);
    add(kValues, "value/set_cnt_scanlines", valueSetCntScanlines);
    add(kValues, "flat/to_string_full", flatToString);
    add(kValues, "value/to_string_full", valueToString);
    return true;
}();

}  // namespace
}  // namespace pelto_bench
