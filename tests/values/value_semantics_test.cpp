// What every value type shares: each object owns its own flat value, copies and
// moves copy it, and comparisons, assignment and conversions make exactly the
// flat calls they are built on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/transfer_info.h>

#include <algorithm>
#include <initializer_list>
#include <iomanip>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/flat_values.h"

namespace {

using namespace vrel::iface::pelto;
using pelto::testing::functionNames;
using pelto::testing::referenceCount;
using pelto::testing::startJournal;
using pelto::testing::stopJournal;
using testing::ElementsAre;
using testing::IsEmpty;

// Per value type: its flat prefix, its conversions, and a change that makes a
// value differ from a default one.
template <class X>
struct ValueCase;

// Each specialization adds only change(); the prefix, the conversions to and from flat values and
// the release used by the tests are inherited from FlatForm. A type added to ValueTypes needs a
// specialization here, as the primary template is only declared. For the tests to work, different
// values of n must give unequal objects.
template <>
struct ValueCase<Coordinates> : pelto_test::FlatForm<Coordinates> {
    static void change(Coordinates& value, int n) { value.setLeft(n); }
};
template <>
struct ValueCase<InkLimitInfo> : pelto_test::FlatForm<InkLimitInfo> {
    static void change(InkLimitInfo& value, int n) { value.setInkLimitText(n); }
};
template <>
struct ValueCase<CmykCurves> : pelto_test::FlatForm<CmykCurves> {
    static void change(CmykCurves& value, int n) { value.setK(Curve{n, n}); }
};
template <>
struct ValueCase<CalibrationInfo> : pelto_test::FlatForm<CalibrationInfo> {
    // The field is a string, so n is stored as its decimal digits and ordering need not follow the
    // numbers.
    static void change(CalibrationInfo& value, int n) { value.setGraphicsHalftone(std::to_string(n)); }
};
template <>
struct ValueCase<BitmapInfo> : pelto_test::FlatForm<BitmapInfo> {
    static void change(BitmapInfo& value, int n) { value.setCntScanlines(n); }
};
template <>
struct ValueCase<TransferInfo> : pelto_test::FlatForm<TransferInfo> {
    // The padding is replaced as a whole by fresh coordinates in which only the bottom edge is
    // set.
    static void change(TransferInfo& value, int n) {
        Coordinates padding;
        padding.setBottom(n);
        value.setPadding(padding);
    }
};

// Shared helpers for the typed tests. Test bodies reach them through this-> or TestFixture::,
// since the base class depends on the type parameter and plain names would not be looked up in it.
template <class X>
class ValueSemantics : public testing::Test {
protected:
    using Case = ValueCase<X>;
    static std::string flat(const char* operation) { return std::string(Case::prefix) + operation; }
    // Builds a new object on every call, so changed(1) can serve later as an untouched reference
    // for an object made earlier with the same n.
    static X changed(int n) {
        X value;
        Case::change(value, n);
        return value;
    }
};

using ValueTypes = testing::Types<Coordinates, InkLimitInfo, CmykCurves, CalibrationInfo, BitmapInfo, TransferInfo>;

// Names each typed case after its flat prefix.
struct FlatPrefixName {
    // The index passed by the framework is ignored, so the prefixes must differ for the suite
    // names to stay distinct.
    template <class X>
    static std::string GetName(int) {
        return ValueCase<X>::prefix;
    }
};
TYPED_TEST_SUITE(ValueSemantics, ValueTypes, FlatPrefixName);

TYPED_TEST(ValueSemantics, CopiesAreIndependent) {
    const TypeParam original = this->changed(1);
    TypeParam copy(original);
    EXPECT_EQ(copy, original);
    TestFixture::Case::change(copy, 2);
    EXPECT_NE(copy, original);
    EXPECT_EQ(original, this->changed(1));

    // Constructed first and assigned on its own line, because an initializer would run the copy
    // constructor instead of the assignment operator.
    TypeParam assigned;
    assigned = original;
    TestFixture::Case::change(assigned, 3);
    EXPECT_EQ(original, this->changed(1));
}

TYPED_TEST(ValueSemantics, MovedFromObjectsKeepTheirValue) {
    TypeParam source = this->changed(4);
    const TypeParam constructed(std::move(source));
    EXPECT_EQ(source, constructed);  // NOLINT(bugprone-use-after-move): the source keeps its value

    TypeParam assigned;
    assigned = std::move(source);
    EXPECT_EQ(source, this->changed(4));  // NOLINT(bugprone-use-after-move)
    // Changing the source after both moves shows that it is still usable and that the assigned
    // object does not follow it.
    TestFixture::Case::change(source, 5);
    EXPECT_EQ(assigned, this->changed(4)) << "no flat value is shared after a move";
}

TYPED_TEST(ValueSemantics, SelfAssignmentMakesNoFlatCall) {
    TypeParam value = this->changed(6);
    // Both assignment operators are tried through this reference to the same object. The final
    // comparison waits until the journal is stopped, since comparing makes flat calls of its own.
    TypeParam& same = value;
    startJournal();
    value = same;
    value = std::move(same);
    EXPECT_THAT(stopJournal(), IsEmpty());
    EXPECT_EQ(value, this->changed(6));
}

TYPED_TEST(ValueSemantics, AssignmentCopiesTheOtherValueAndReleasesItsOwn) {
    TypeParam target;
    const TypeParam source = this->changed(7);
    // Recording starts once both objects exist, so their construction stays out of the list. The
    // reference added for the copy accounts for one of the two removals; the other gives up the
    // value the target held before.
    startJournal();
    target = source;
    EXPECT_THAT(functionNames(stopJournal()), ElementsAre(this->flat("__add_ref"), this->flat("__copy"),
                                                          this->flat("__remove_ref"), this->flat("__remove_ref")));
    EXPECT_EQ(target, source);
}

TYPED_TEST(ValueSemantics, EqualityConsultsEqualsAloneAndOrderLessThanAlone) {
    const TypeParam a = this->changed(1);
    const TypeParam b = this->changed(2);
    // Both operands are referenced for the duration of a single comparison and released
    // afterwards, which gives five calls.
    const std::vector<std::string> equalsCalls = {this->flat("__add_ref"), this->flat("__add_ref"),
                                                  this->flat("__equals"), this->flat("__remove_ref"),
                                                  this->flat("__remove_ref")};
    // Index 2 is the comparison itself; the reference calls around it are the same for ordering.
    std::vector<std::string> lessCalls = equalsCalls;
    lessCalls[2] = this->flat("__less_than");

    startJournal();
    EXPECT_FALSE(a == b);
    EXPECT_EQ(functionNames(stopJournal()), equalsCalls);
    startJournal();
    // The same list as for ==, so inequality is the negated result of one equals call.
    EXPECT_TRUE(a != b);
    EXPECT_EQ(functionNames(stopJournal()), equalsCalls);

    // The loop checks only which calls are made and ignores the results. One less-than call must
    // do for each operator, so <= and >= cannot fall back on an equality call.
    for (const auto& [name, compare] :
         std::initializer_list<std::pair<const char*, bool (*)(const TypeParam&, const TypeParam&)>>{
             {"<", [](const TypeParam&x, const TypeParam&y) { return x < y; }},
             {"<=", [](const TypeParam&x, const TypeParam&y) { return x <= y; }},
             {">", [](const TypeParam&x, const TypeParam&y) { return x > y; }},
             {">=", [](const TypeParam&x, const TypeParam&y) { return x >= y; }}}) {
        startJournal();
        compare(a, b);
        EXPECT_EQ(functionNames(stopJournal()), lessCalls) << name;
    }
    // These relations tie the other three operators to <, by swapping the operands, negating the
    // result or both.
    EXPECT_EQ(a <= b, !(b < a));
    EXPECT_EQ(a >= b, !(a < b));
    EXPECT_EQ(a > b, b < a);
    // Which of the two values is smaller is left open; the check requires only that exactly one
    // direction holds.
    EXPECT_NE(a < b, b < a) << "distinct values are ordered one way";
}

TYPED_TEST(ValueSemantics, ConversionToFlatMakesANewCopyEachTime) {
    const TypeParam value = this->changed(8);
    startJournal();
    auto* const first = TestFixture::Case::toFlat(value);
    auto* const second = TestFixture::Case::toFlat(value);
    const auto calls = functionNames(stopJournal());
    // Counts only the copies, leaving other calls made by the conversion unconstrained.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), this->flat("__copy")), 2);
    EXPECT_NE(first, second);
    // A count of 1 means the caller holds the sole reference, so each result needs its own release
    // at the end of the test.
    EXPECT_EQ(referenceCount(first), 1);
    EXPECT_EQ(TestFixture::Case::fromFlat(first), value);
    TestFixture::Case::release(first);
    TestFixture::Case::release(second);
}

TYPED_TEST(ValueSemantics, ConversionFromFlatCopiesAndLeavesTheCallersReference) {
    const TypeParam original = this->changed(10);
    auto* const flat = TestFixture::Case::toFlat(original);
    const TypeParam converted = TestFixture::Case::fromFlat(flat);
    // The count is still 1 after the conversion, so the converted object took no lasting reference
    // to the caller's value.
    EXPECT_EQ(referenceCount(flat), 1);
    // Released before the comparison, so the converted object has to answer from its own data.
    TestFixture::Case::release(flat);
    EXPECT_EQ(converted, original) << "the converted value holds its own copy";
}

TYPED_TEST(ValueSemantics, DefaultValuesAreWhatTheFlatLayerMakes) {
    // The journal closes before the object is destroyed at the end of the test, so only
    // construction is recorded.
    startJournal();
    const TypeParam value;
    EXPECT_THAT(functionNames(stopJournal()), ElementsAre(this->flat("__construct")));
    EXPECT_EQ(value, TypeParam());
}

TYPED_TEST(ValueSemantics, OutputOperatorInsertsTheTextAsOneString) {
    const TypeParam value = this->changed(11);
    const std::string text = value.toString();
    std::ostringstream plain;
    plain << value;
    EXPECT_EQ(plain.str(), text);

    std::ostringstream padded;
    // The width is three more than the text, so exactly three fill characters must precede it.
    // Inserted piece by piece, the first piece alone would take up the width and bring more of
    // them. The closing bar stays unpadded because the insertion resets the width.
    padded << std::setw(static_cast<int>(text.size()) + 3) << std::setfill('*') << value << '|';
    EXPECT_EQ(padded.str(), "***" + text + "|") << "padded as a whole, then the width is reset";
}

}  // namespace
