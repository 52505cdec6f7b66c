// 6. Value accessors against their contract floors and the bare flat
//    accessors: BitmapInfo's cnt_scanlines getter and setter; and
//    BitmapInfo::toString with every nested value present against the same
//    text written from the flat getters.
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

#include "fixtures.h"
#include "registry.h"

namespace pelto_bench {
namespace {

using namespace vrel::iface::pelto;

// ---- the same text from the bare flat getters ---------------------------------------

namespace lists = ::pelto::lists;

// Declared ahead because the two templates call each other: writeFields writes a field through
// writeValue, which comes back here for a nested value.
template <class Handle>
void writeFields(std::ostream& out, Handle* value);

// Writes a curve of 1, 2 and 3 as '[1, 2, 3]' and an empty one as '[]'.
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
    // A string or handle that the getter gives belongs to this function, so those branches below
    // release it after writing it.
    Field::get(value, &flat);
    if constexpr (std::is_same_v<Kind, lists::Int>) {
        out << flat;
    } else if constexpr (std::is_same_v<Kind, lists::Bool>) {
        // The stream has no boolalpha set, so this writes 1 or 0.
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

// The fold over the comma operator runs from left to right, so the fields come in list order. The
// list argument serves only to deduce the types.
template <class... Fields, class Visit>
void forEachField(lists::List<Fields...>, Visit&& visit) {
    (visit(Fields{}), ...);
}

// The type name, then each field in order, an absent optional one as 'none'.
template <class Handle>
void writeFields(std::ostream& out, Handle* value) {
    out << lists::ValueTraits<Handle>::Name;
    // The argument matters for its type alone. Its static members give the name, the presence and
    // the getter.
    const auto write = [&](auto field) {
        using Field = decltype(field);
        out << "; " << Field::name << '=';
        // Decided at compile time, so `has` is called just for optional fields. An absent one is
        // written with the quotes included, and its getter is not called.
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
    // Built from `info`, which must therefore be declared above it. The destructor gives back this
    // reference.
    pelto_bitmap_info_t* flat = ConvertBitmapInfo_TO_pelto_bitmap_info_h(info);

    Values() {
        // Checked before any step can use the values: timing the two ways of writing the text
        // compares like with like only if both give the same text.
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

// Kept apart from values() so that the teardown hook can empty the slot without building anything.
std::unique_ptr<Values>& valuesSlot() {
    static std::unique_ptr<Values> instance;
    return instance;
}

Values& values() {
    auto& slot = valuesSlot();
    // The first caller builds the values and registers their release, and later callers share the
    // same object.
    if (!slot) {
        slot = std::make_unique<Values>();
        atTeardown([] { valuesSlot().reset(); });
    }
    return *slot;
}

// The flat getter and setter alone; the contract's counted access around them
// (the value's own handle, given an __add_ref before and a __remove_ref after);
// and the value's members.
const bool kRegistered = [] {
    // Passed to the six getter and setter steps. The two that write text go without it.
    const StepOptions counted{{}, true};
    addStep(
        kValues, "flat/get_cnt_scanlines",
        [] {
            // The handle is looked up in the outer lambda and captured, so the inner one does not
            // pay for the slot's check.
            return [flat = values().flat] {
                pelto__int_t count = 0;
                pelto_bitmap_info_get_cnt_scanlines(flat, &count);
                // Keeps the compiler from dropping a read whose result is otherwise unused.
                benchmark::DoNotOptimize(count);
            };
        },
        counted);
    addStep(
        kValues, "contract/get_cnt_scanlines",
        [] {
            return [flat = values().flat] {
                pelto_bitmap_info__add_ref(flat);
                pelto__int_t count = 0;
                pelto_bitmap_info_get_cnt_scanlines(flat, &count);
                pelto_bitmap_info__remove_ref(flat);
                benchmark::DoNotOptimize(count);
            };
        },
        counted);
    addStep(
        kValues, "value/get_cnt_scanlines",
        [] { return [&info = values().info] { benchmark::DoNotOptimize(info.getCntScanlines()); }; }, counted);
    addStep(
        kValues, "flat/set_cnt_scanlines",
        [] {
            // The count goes up before each write, giving 1, 2, 3 and so on, so a call never
            // repeats the value before it. The writes stay in the shared values.
            return [flat = values().flat, count = pelto__int_t{0}]() mutable {
                pelto_bitmap_info_set_cnt_scanlines(flat, ++count);
            };
        },
        counted);
    addStep(
        kValues, "contract/set_cnt_scanlines",
        [] {
            return [flat = values().flat, count = pelto__int_t{0}]() mutable {
                // The reference is held across the setter, the same bracket as in the contract's
                // getter step. The difference from the flat step is the cost of the pair.
                pelto_bitmap_info__add_ref(flat);
                pelto_bitmap_info_set_cnt_scanlines(flat, ++count);
                pelto_bitmap_info__remove_ref(flat);
            };
        },
        counted);
    addStep(
        kValues, "value/set_cnt_scanlines",
        [] { return [&info = values().info, count = 0]() mutable { info.setCntScanlines(++count); }; }, counted);
    addStep(kValues, "flat/to_string_full",
            [] { return [flat = values().flat] { benchmark::DoNotOptimize(flatBitmapInfoText(flat)); }; });
    addStep(kValues, "value/to_string_full",
            [] { return [&info = values().info] { benchmark::DoNotOptimize(info.toString()); }; });
    // The value has no meaning. Initialising the constant is what runs the registrations before
    // main.
    return true;
}();

}  // namespace
}  // namespace pelto_bench
