// A failing flat call at each position of every value member and of both curve
// conversions: the failure reaches the caller, nothing is leaked, and the values
// involved keep the values they had.
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/curve.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/pelto_tostring.h>
#include <vrel/iface/pelto/transfer_info.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "faults/injection.h"
#include "support/flat_values.h"
#include "support/value_fields.h"

namespace {

using namespace vrel::iface::pelto;
using pelto_faults::failEachCall;
using pelto_faults::Prepare;
using pelto_faults::Summary;
using pelto_faults::Trial;

// Per value type: its flat conversions, a sample with every field set
// (optional ones present) and its field members. A member gets the subject's
// first value; setters take arguments made when the list is.
template <class X>
struct Values : pelto_test::FlatForm<X> {
    static X sample(int n) { return pelto_test::sample<X>(n); }
};

template <class X>
using FieldMembers = std::vector<std::pair<std::string, std::function<void(X&)>>>;

template <class X>
FieldMembers<X> fieldMembers() {
    FieldMembers<X> members;
    int n = 50;
    pelto_test::forEachField<X>([&](auto field) {
        using F = decltype(field);
        const std::string name = F::name;
        members.emplace_back("get " + name, [](X& a) { (void)(a.*F::get)(); });
        members.emplace_back("set " + name,
                             [value = pelto_test::sampleOf<typename F::Kind>(n++)](X& a) { (a.*F::set)(value); });
        if constexpr (F::optional) {
            members.emplace_back("has " + name, [](X& a) { (void)(a.*F::has)(); });
            members.emplace_back("clear " + name, [](X& a) { (a.*F::clear)(); });
        }
    });
    return members;
}

// Two differing values, copies of both taken before the member runs, and room
// for what a conversion member makes.
template <class X>
struct Subject {
    using V = Values<X>;

    X a = V::sample(1);
    X b = V::sample(2);
    const X aBefore = a;
    const X bBefore = b;
    typename V::Handle* const flatB = V::toFlat(b);
    typename V::Handle* madeFlat = nullptr;
    bool assigning = false;  // a = b: set by the assignment members

    ~Subject() {
        V::release(madeFlat);
        V::release(flatB);
    }

    // A failed member leaves both values as they were, and they still work. An
    // assignment whose release of the old value threw has been made: that
    // release gave its reference back all the same.
    void expectUnchangedAndUsable() {
        EXPECT_TRUE(a == aBefore || (assigning && a == bBefore)) << a.toString() << "\nwas " << aBefore.toString();
        EXPECT_TRUE(b == bBefore) << b.toString() << "\nwas " << bBefore.toString();
        a = b;
        EXPECT_TRUE(a == b);
        EXPECT_EQ(a.toString(), bBefore.toString());
    }
};

template <class X>
using Members = std::vector<std::pair<std::string, std::function<void(Subject<X>&)>>>;

// What every value type has, as members of a subject.
template <class X>
Members<X> sharedMembers() {
    using V = Values<X>;
    return {
        {"default construction", [](Subject<X>&) { const X fresh; }},
        {"copy construction", [](Subject<X>& s) { const X copy(s.a); }},
        {"move construction", [](Subject<X>& s) { const X moved(std::move(s.a)); }},
        {"copy assignment",
         [](Subject<X>& s) {
             s.assigning = true;
             s.a = s.b;
         }},
        {"move assignment",
         [](Subject<X>& s) {
             s.assigning = true;
             s.a = std::move(s.b);
         }},
        // The other comparisons and operator<< are one-line forms of these.
        {"operator==", [](Subject<X>& s) { (void)(s.a == s.b); }},
        {"operator<", [](Subject<X>& s) { (void)(s.a < s.b); }},
        {"operator>", [](Subject<X>& s) { (void)(s.a > s.b); }},
        {"toString", [](Subject<X>& s) { (void)s.a.toString(); }},
        {"toString of a default value", [](Subject<X>&) { (void)X().toString(); }},
        {"ToString", [](Subject<X>& s) { (void)ToString(s.a); }},
        {"conversion to a flat handle", [](Subject<X>& s) { s.madeFlat = V::toFlat(s.a); }},
        {"conversion from a flat handle", [](Subject<X>& s) { const X converted = V::fromFlat(s.flatB); }},
    };
}

template <class X>
Summary failEachCallOfEachMember(const char* typeName) {
    Members<X> members = sharedMembers<X>();
    for (auto& [name, field] : fieldMembers<X>()) {
        members.emplace_back(name, [field = field](Subject<X>& s) { field(s.a); });
    }
    Summary summary;
    for (const auto& [name, member] : members) {
        const Prepare prepare = [&member = member] {
            const auto subject = std::make_shared<Subject<X>>();
            return Trial{[subject, &member] { member(*subject); }, [subject] { subject->expectUnchangedAndUsable(); }};
        };
        summary += failEachCall(std::string(typeName) + "::" + name, prepare);
    }
    pelto_faults::printSummary(typeName, summary);
    return summary;
}

TEST(ValueFaults, Coordinates) { EXPECT_GT(failEachCallOfEachMember<Coordinates>("Coordinates").injected, 0); }
TEST(ValueFaults, InkLimitInfo) { EXPECT_GT(failEachCallOfEachMember<InkLimitInfo>("InkLimitInfo").injected, 0); }
TEST(ValueFaults, CmykCurves) { EXPECT_GT(failEachCallOfEachMember<CmykCurves>("CmykCurves").injected, 0); }
TEST(ValueFaults, CalibrationInfo) {
    EXPECT_GT(failEachCallOfEachMember<CalibrationInfo>("CalibrationInfo").injected, 0);
}
TEST(ValueFaults, BitmapInfo) { EXPECT_GT(failEachCallOfEachMember<BitmapInfo>("BitmapInfo").injected, 0); }
TEST(ValueFaults, TransferInfo) { EXPECT_GT(failEachCallOfEachMember<TransferInfo>("TransferInfo").injected, 0); }

TEST(CurveFaults, ConversionToAFlatCurveGivesBackWhatItBuilt) {
    const Prepare prepare = [] {
        struct State {
            const Curve curve{5, -1, 300};
            pelto_curve_t* flat = nullptr;
            ~State() { pelto_curve__remove_ref(flat); }
        };
        const auto state = std::make_shared<State>();
        return Trial{[state] { state->flat = ConvertCurve_TO_pelto_curve_h(state->curve); },
                     [state] { EXPECT_EQ(state->flat, nullptr); }};
    };
    const Summary summary = failEachCall("ConvertCurve_TO_pelto_curve_h", prepare);
    pelto_faults::printSummary("curve to flat", summary);
    EXPECT_EQ(summary.injected, 4) << "construct and three sets";
}

TEST(CurveFaults, ConversionFromAFlatCurveLeavesItTheCallers) {
    const Prepare prepare = [] {
        struct State {
            pelto_curve_t* const flat = ConvertCurve_TO_pelto_curve_h(Curve{5, -1, 300});
            ~State() { pelto_curve__remove_ref(flat); }
        };
        const auto state = std::make_shared<State>();
        return Trial{[state] { (void)Convertpelto_curve_h_TO_Curve(state->flat); },
                     [state] {
                         EXPECT_EQ(pelto::testing::referenceCount(state->flat), 1);
                         EXPECT_EQ(Convertpelto_curve_h_TO_Curve(state->flat), (Curve{5, -1, 300}));
                     }};
    };
    const Summary summary = failEachCall("Convertpelto_curve_h_TO_Curve", prepare);
    pelto_faults::printSummary("curve from flat", summary);
    EXPECT_EQ(summary.injected, 4) << "length and three gets";
}

}  // namespace
