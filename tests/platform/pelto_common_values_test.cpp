// Flat strings, curves and value types of the in-process pelto.common.
#include <gtest/gtest.h>
#include <pelto/common.h>
#include <pelto/testing.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/owned.h"

namespace {

using pelto::testing::HandleType;
using pelto::testing::liveCounts;
using pelto::testing::referenceCount;

using pelto_test::Owned;
using pelto_test::String;
using Curve = Owned<pelto_curve_t>;
using Coordinates = Owned<pelto_coordinates_t>;
using InkLimitInfo = Owned<pelto_ink_limit_info_t>;
using CmykCurves = Owned<pelto_cmyk_curves_t>;
using CalibrationInfo = Owned<pelto_calibration_info_t>;
using BitmapInfo = Owned<pelto_bitmap_info_t>;
using TransferInfo = Owned<pelto_transfer_info_t>;

// Calls a getter that writes a new handle or string and takes ownership of it.
template <class Wrapper, class Value, class Handle>
Wrapper take(void (*getter)(Value*, Handle*), Value* value) {
    // Starting from null lets the check below prove that the getter really wrote a handle. The
    // check is non-fatal, so a getter that writes nothing is reported and the wrapper is then
    // built around null. Callers name only Wrapper; Value and Handle are deduced from the getter.
    Handle out{};
    getter(value, &out);
    EXPECT_NE(out, nullptr);
    return Wrapper(out);
}

// Reads a string field into a std::string. The String that owns the returned buffer is a
// temporary, but it lives until the return value has been built, so the characters are copied out
// before the buffer is released.
std::string read(void (*getter)(pelto_calibration_info_t*, pelto__string_h*),
                 pelto_calibration_info_t* value) {
    return take<String>(getter, value).get();
}

// Builds a curve with one entry per vector element. The length has to be given up front because it
// cannot change later, and pelto_curve_set would ignore an index beyond it. An empty vector gives
// a curve of length 0.
Curve makeCurve(const std::vector<int>& entries) {
    Curve curve(pelto_curve__construct(static_cast<pelto__int_t>(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        pelto_curve_set(curve.get(), static_cast<pelto__int_t>(i), entries[i]);
    }
    return curve;
}

// Reads a curve back through its public length and index functions, so expected contents can be
// compared as plain vectors.
std::vector<int> entriesOf(pelto_curve_t* curve) {
    std::vector<int> entries;
    // The length is signed and can be negative, as the misreporting curve below shows. Without the
    // clamp, -4 would turn into a huge size_t and reserve would throw; with it, reserve gets 0 and
    // the loop simply runs zero times.
    entries.reserve(
        static_cast<std::size_t>(std::max<pelto__int_t>(0, pelto_curve__get_length(curve))));
    for (pelto__int_t i = 0; i < pelto_curve__get_length(curve); ++i) {
        entries.push_back(pelto_curve_get(curve, i));
    }
    return entries;
}

// ---- strings ------------------------------------------------------------------

TEST(FlatString, ConstructMakesAnOwnedCountedCopy) {
    // Counts are compared with a starting value instead of with absolute numbers, so strings still
    // alive elsewhere in the process don't disturb the result.
    const long before = liveCounts()[HandleType::string];
    char text[] = "abc";
    const String copy(pelto_string__construct(text));
    // Changing the source buffer after the call shows that the new string doesn't alias it.
    text[0] = 'x';
    EXPECT_STREQ(copy.get(), "abc");
    EXPECT_NE(copy.get(), text);

    // Null input still yields a real, empty string that has to be released. It counts as a live
    // string like the first one, hence the expected rise of 2.
    const String empty(pelto_string__construct(nullptr));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
    EXPECT_EQ(liveCounts()[HandleType::string], before + 2);

    // Destroying null must be accepted; the test passes this step by not crashing.
    pelto_string__destruct(nullptr);
}

// ---- curves ---------------------------------------------------------------------

TEST(FlatCurve, LengthIsFixedAtConstructionWithZeroEntries) {
    // A negative request is treated as 0, so -5 gives length 0 and not an error or a null handle.
    // From 0 upwards the length is the number requested.
    const struct {
        pelto__int_t requested;
        pelto__int_t length;
    } cases[] = {{-5, 0}, {0, 0}, {1, 1}, {4, 4}};
    for (const auto& c : cases) {
        const Curve curve(pelto_curve__construct(c.requested));
        EXPECT_EQ(pelto_curve__get_length(curve.get()), c.length) << c.requested;
        // Compares with a vector of c.length zeros: for a request of 4 the curve must read back as
        // {0, 0, 0, 0}, so new entries are never left uninitialised.
        EXPECT_EQ(entriesOf(curve.get()), std::vector<int>(static_cast<std::size_t>(c.length), 0));
    }
}

TEST(FlatCurve, IndexOutOfRangeIsIgnoredAndReadsZero) {
    const Curve curve = makeCurve({7, 8, 9});
    // With three entries the valid indices are 0 to 2. The list takes the nearest invalid index on
    // either side, -1 and 3, one further out, and the two extremes of int, where careless index
    // arithmetic could overflow.
    for (const pelto__int_t index : {-1, 3, 4, INT_MAX, INT_MIN}) {
        // Writing 99 first makes the read meaningful: a 0 afterwards means that the write was
        // dropped and that the read is bounds-checked as well.
        pelto_curve_set(curve.get(), index, 99);
        EXPECT_EQ(pelto_curve_get(curve.get(), index), 0) << index;
    }
    // The rejected writes must not have landed on a neighbouring entry, for example by clamping
    // the index to 0 or 2.
    EXPECT_EQ(entriesOf(curve.get()), (std::vector<int>{7, 8, 9}));

    // In an empty curve even index 0 is out of range.
    const Curve empty(pelto_curve__construct(0));
    pelto_curve_set(empty.get(), 0, 1);
    EXPECT_EQ(pelto_curve_get(empty.get(), 0), 0);
}

TEST(FlatCurve, IsReferenceCounted) {
    const long before = liveCounts()[HandleType::curve];
    // A raw pointer is used here instead of the Curve wrapper because the test itself has to add
    // and drop the references. The construct call hands over one reference, so two removals are
    // needed after the one add_ref.
    pelto_curve_t* const curve = pelto_curve__construct(2);
    EXPECT_EQ(referenceCount(curve), 1);
    pelto_curve__add_ref(curve);
    EXPECT_EQ(referenceCount(curve), 2);
    pelto_curve__remove_ref(curve);
    EXPECT_EQ(referenceCount(curve), 1);
    // Going from two references to one must leave the object alive; it disappears from the live
    // count only with the last removal.
    EXPECT_EQ(liveCounts()[HandleType::curve], before + 1);
    pelto_curve__remove_ref(curve);
    EXPECT_EQ(liveCounts()[HandleType::curve], before);
    pelto_curve__remove_ref(nullptr);
}

// Uses a testing curve whose reported length has no entries behind it. Reads and writes must go by
// the entries that exist, while copying must carry the reported number along unchanged.
TEST(FlatCurve, MisreportingCurveHoldsNoEntriesAndKeepsItsLengthWhenCopied) {
    for (const pelto__int_t reported : {-4, 0, 5}) {
        const Curve curve(pelto::testing::makeCurveReportingLength(reported));
        EXPECT_EQ(pelto_curve__get_length(curve.get()), reported);
        pelto_curve_set(curve.get(), 0, 3);
        EXPECT_EQ(pelto_curve_get(curve.get(), 0), 0);
        // For the reported length 5, index 2 looks valid, yet there is nothing stored there. The
        // read has to give 0 instead of trusting the reported length.
        EXPECT_EQ(pelto_curve_get(curve.get(), 2), 0);

        // The curve is passed into a container and fetched out again, so the reported length has
        // to survive a copy in each direction, including the negative value -4.
        const CmykCurves curves(pelto_cmyk_curves__construct());
        pelto_cmyk_curves_set_c(curves.get(), curve.get());
        const auto copy = take<Curve>(&pelto_cmyk_curves_get_c, curves.get());
        EXPECT_EQ(pelto_curve__get_length(copy.get()), reported);
    }
}

// ---- value types: defaults -----------------------------------------------------

TEST(FlatValues, NewValuesHoldDefaults) {
    const Coordinates coordinates(pelto_coordinates__construct());
    for (const auto getter : {&pelto_coordinates_get_left, &pelto_coordinates_get_top,
                              &pelto_coordinates_get_right, &pelto_coordinates_get_bottom}) {
        // Starting at -1 separates a getter that wrote the default 0 from one that left its output
        // untouched. The same trick is used for the other scalar defaults below, with 1 for the
        // booleans.
        pelto__int_t out = -1;
        getter(coordinates.get(), &out);
        EXPECT_EQ(out, 0);
    }

    const InkLimitInfo limits(pelto_ink_limit_info__construct());
    for (const auto getter :
         {&pelto_ink_limit_info_get_ink_limit_non_text, &pelto_ink_limit_info_get_ink_limit_text}) {
        pelto__int_t out = -1;
        getter(limits.get(), &out);
        EXPECT_EQ(out, 0);
    }

    const CmykCurves curves(pelto_cmyk_curves__construct());
    for (const auto getter : {&pelto_cmyk_curves_get_c, &pelto_cmyk_curves_get_m,
                              &pelto_cmyk_curves_get_y, &pelto_cmyk_curves_get_k}) {
        // An unset curve is fetched as a real curve of length 0, not as null; take reports a null
        // handle. The temporary wrapper keeps the curve alive until its length has been read.
        EXPECT_EQ(pelto_curve__get_length(take<Curve>(getter, curves.get()).get()), 0);
    }

    const CalibrationInfo calibration(pelto_calibration_info__construct());
    for (const auto getter :
         {&pelto_calibration_info_get_text_cmset, &pelto_calibration_info_get_text_halftone,
          &pelto_calibration_info_get_non_text_cmset, &pelto_calibration_info_get_non_text_halftone,
          &pelto_calibration_info_get_graphics_cmset,
          &pelto_calibration_info_get_graphics_halftone}) {
        EXPECT_EQ(read(getter, calibration.get()), "");
    }
    EXPECT_EQ(pelto_calibration_info_has_job_curves(calibration.get()), 0);
    // An absent optional field can still be read: the getter hands out a default value. Absence is
    // therefore visible only through the has function, which returned 0 just above.
    const auto jobCurves =
        take<CmykCurves>(&pelto_calibration_info_get_job_curves, calibration.get());
    EXPECT_TRUE(pelto_cmyk_curves__equals(jobCurves.get(), curves.get()));
    pelto__boolean_t reapply = 1;
    pelto_calibration_info_get_reapply_previous_job_curves(calibration.get(), &reapply);
    EXPECT_EQ(reapply, 0);

    const BitmapInfo bitmap(pelto_bitmap_info__construct());
    for (const auto getter :
         {&pelto_bitmap_info_get_cnt_pixels_per_scanline, &pelto_bitmap_info_get_cnt_scanlines}) {
        pelto__int_t out = -1;
        getter(bitmap.get(), &out);
        EXPECT_EQ(out, 0);
    }
    EXPECT_EQ(pelto_bitmap_info_has_calibration_info(bitmap.get()), 0);
    // The fetched handle is owned by a temporary that lives until the equals call has finished, so
    // passing its raw pointer is valid here. Storing that pointer for later use would leave it
    // dangling.
    EXPECT_TRUE(pelto_calibration_info__equals(
        take<CalibrationInfo>(&pelto_bitmap_info_get_calibration_info, bitmap.get()).get(),
        calibration.get()));
    EXPECT_TRUE(pelto_ink_limit_info__equals(
        take<InkLimitInfo>(&pelto_bitmap_info_get_ink_limit_info, bitmap.get()).get(),
        limits.get()));

    const TransferInfo transfer(pelto_transfer_info__construct());
    EXPECT_EQ(pelto_transfer_info_has_clipping_window(transfer.get()), 0);
    for (const auto getter :
         {&pelto_transfer_info_get_clipping_window, &pelto_transfer_info_get_padding}) {
        // One loop covers both fields because they read alike when untouched: the optional
        // clipping window yields default coordinates although it is absent, and so does the
        // padding.
        EXPECT_TRUE(pelto_coordinates__equals(take<Coordinates>(getter, transfer.get()).get(),
                                              coordinates.get()));
    }
    for (const auto getter :
         {&pelto_transfer_info_get_rotate_180, &pelto_transfer_info_get_is_1200_dpi,
          &pelto_transfer_info_get_is_color}) {
        pelto__boolean_t out = 1;
        getter(transfer.get(), &out);
        EXPECT_EQ(out, 0);
    }
}

// ---- value types: setters and getters ------------------------------------------

TEST(FlatValues, ScalarFieldsAreKeptApart) {
    // Each field gets a different value before any is read, so a setter or getter wired to the
    // wrong field shows up. The extremes of int also show that values are not narrowed or clamped.
    const Coordinates coordinates(pelto_coordinates__construct());
    pelto_coordinates_set_left(coordinates.get(), 1);
    pelto_coordinates_set_top(coordinates.get(), -2);
    pelto_coordinates_set_right(coordinates.get(), INT_MAX);
    pelto_coordinates_set_bottom(coordinates.get(), INT_MIN);
    const std::pair<void (*)(pelto_coordinates_t*, pelto__int_t*), pelto__int_t> expected[] = {
        {&pelto_coordinates_get_left, 1},
        {&pelto_coordinates_get_top, -2},
        {&pelto_coordinates_get_right, INT_MAX},
        {&pelto_coordinates_get_bottom, INT_MIN}};
    for (const auto& [getter, value] : expected) {
        pelto__int_t out = 0;
        getter(coordinates.get(), &out);
        EXPECT_EQ(out, value);
    }

    // Any non-zero byte is true, and all true values are equal.
    const TransferInfo a(pelto_transfer_info__construct());
    const TransferInfo b(pelto_transfer_info__construct());
    // The bytes 2 and 1 both mean true. Comparing them as raw numbers would make the two objects
    // differ, so the equals check at the end fails unless truth values are compared.
    pelto_transfer_info_set_is_color(a.get(), 2);
    pelto_transfer_info_set_is_color(b.get(), 1);
    pelto__boolean_t out = 0;
    pelto_transfer_info_get_is_color(a.get(), &out);
    EXPECT_NE(out, 0);
    // out is still non-zero from the previous getter, so reading 0 proves both that this getter
    // wrote and that setting is_color left rotate_180 alone.
    pelto_transfer_info_get_rotate_180(a.get(), &out);
    EXPECT_EQ(out, 0);
    EXPECT_TRUE(pelto_transfer_info__equals(a.get(), b.get()));
}

TEST(FlatValues, StringFieldsAreCopiedInAndOut) {
    using Getter = void (*)(pelto_calibration_info_t*, pelto__string_h*);
    using Setter = void (*)(pelto_calibration_info_t*, pelto__string_h);
    // Pairs each getter with its setter and a text of its own. Because the texts differ, a crossed
    // pair would return the wrong one, for example "th" where "tc" is expected.
    const struct {
        Getter get;
        Setter set;
        const char* text;
    } fields[] = {
        {&pelto_calibration_info_get_text_cmset, &pelto_calibration_info_set_text_cmset, "tc"},
        {&pelto_calibration_info_get_text_halftone, &pelto_calibration_info_set_text_halftone,
         "th"},
        {&pelto_calibration_info_get_non_text_cmset, &pelto_calibration_info_set_non_text_cmset,
         "nc"},
        {&pelto_calibration_info_get_non_text_halftone,
         &pelto_calibration_info_set_non_text_halftone, "nh"},
        {&pelto_calibration_info_get_graphics_cmset, &pelto_calibration_info_set_graphics_cmset,
         "gc"},
        {&pelto_calibration_info_get_graphics_halftone,
         &pelto_calibration_info_set_graphics_halftone, "gh"},
    };
    const CalibrationInfo value(pelto_calibration_info__construct());
    // Taken after the value was constructed, so the later comparison covers only what the setter
    // loop creates and destroys.
    const long strings = liveCounts()[HandleType::string];
    // The setters run in a loop of their own before anything is read. Setting and reading field by
    // field would miss a later setter that overwrites an earlier field.
    for (const auto& field : fields) {
        pelto__string_h text = pelto_string__construct(field.text);
        field.set(value.get(), text);
        text[0] = '!';                 // the setter kept its own copy...
        pelto_string__destruct(text);  // ...and left ours to us
    }
    // Each text was constructed and destroyed once, so the count must be back at its start. The
    // copies kept inside the value don't appear in this count, which covers strings handed to
    // callers.
    EXPECT_EQ(liveCounts()[HandleType::string], strings);

    for (const auto& field : fields) {
        const auto first = take<String>(field.get, value.get());
        const auto second = take<String>(field.get, value.get());
        EXPECT_STREQ(first.get(), field.text);
        EXPECT_NE(first.get(), second.get());  // a new string every time
    }

    // A null string sets the empty string.
    fields[0].set(value.get(), nullptr);
    // The field held "tc" until now, so an empty result shows that null replaces the old text and
    // isn't ignored.
    EXPECT_EQ(read(fields[0].get, value.get()), "");
}

TEST(FlatValues, CurveSettersBorrowAndGettersReturnIndependentCopies) {
    using Getter = void (*)(pelto_cmyk_curves_t*, pelto_curve_t**);
    using Setter = void (*)(pelto_cmyk_curves_t*, pelto_curve_t*);
    const std::pair<Getter, Setter> fields[] = {
        {&pelto_cmyk_curves_get_c, &pelto_cmyk_curves_set_c},
        {&pelto_cmyk_curves_get_m, &pelto_cmyk_curves_set_m},
        {&pelto_cmyk_curves_get_y, &pelto_cmyk_curves_set_y},
        {&pelto_cmyk_curves_get_k, &pelto_cmyk_curves_set_k},
    };
    const CmykCurves value(pelto_cmyk_curves__construct());
    // Gives each field its own contents: c gets {1, 1}, m {2, 2}, y {3, 3} and k {4, 4}. A mix-up
    // between fields therefore shows in the second loop.
    int entry = 1;
    for (const auto& [get, set] : fields) {
        const Curve curve = makeCurve({entry, entry});
        set(value.get(), curve.get());
        EXPECT_EQ(referenceCount(curve.get()), 1);  // borrowed, not kept
        pelto_curve_set(curve.get(), 0, -1);        // the container holds its own copy
        ++entry;
    }

    // The second loop walks the fields in the same order, so restarting at 1 reproduces the
    // numbers that were stored.
    entry = 1;
    for (const auto& [get, set] : fields) {
        const auto first = take<Curve>(get, value.get());
        EXPECT_EQ(referenceCount(first.get()), 1);
        EXPECT_EQ(entriesOf(first.get()), (std::vector<int>{entry, entry}));
        pelto_curve_set(first.get(), 1, -1);  // changes to a got curve stay with it
        const auto second = take<Curve>(get, value.get());
        EXPECT_NE(first.get(), second.get());
        EXPECT_EQ(entriesOf(second.get()), (std::vector<int>{entry, entry}));
        ++entry;
    }
}

TEST(FlatValues, NestedSettersBorrowAndGettersReturnIndependentCopies) {
    const BitmapInfo bitmap(pelto_bitmap_info__construct());
    const InkLimitInfo limits(pelto_ink_limit_info__construct());
    pelto_ink_limit_info_set_ink_limit_text(limits.get(), 250);
    pelto_bitmap_info_set_ink_limit_info(bitmap.get(), limits.get());
    EXPECT_EQ(referenceCount(limits.get()), 1);
    // Changes the caller's object after it was handed over. The 250 read below can only come from
    // a copy made during the set call.
    pelto_ink_limit_info_set_ink_limit_text(limits.get(), 1);

    const auto got = take<InkLimitInfo>(&pelto_bitmap_info_get_ink_limit_info, bitmap.get());
    EXPECT_NE(got.get(), limits.get());
    EXPECT_EQ(referenceCount(got.get()), 1);
    pelto__int_t text = 0;
    pelto_ink_limit_info_get_ink_limit_text(got.get(), &text);
    EXPECT_EQ(text, 250);
    // Overwrites the fetched object with 2. A second fetch must still give 250, otherwise the
    // getter would be exposing the stored object itself.
    pelto_ink_limit_info_set_ink_limit_text(got.get(), 2);

    const auto again = take<InkLimitInfo>(&pelto_bitmap_info_get_ink_limit_info, bitmap.get());
    pelto_ink_limit_info_get_ink_limit_text(again.get(), &text);
    EXPECT_EQ(text, 250);
}

// One optional field: its presence, and how presence takes part in comparisons.
template <class Outer, class Inner>
struct OptionalField {
    // The members are filled in by position, so their order matters to the callers below. Some
    // share a type, such as releaseOuter and clear, or outerEquals and outerLess; swapping those
    // still compiles and changes what check tests.
    Outer* (*constructOuter)();
    void (*releaseOuter)(Outer*);
    Inner* (*constructInner)();
    void (*releaseInner)(Inner*);
    // Writes a new inner object that the caller must release, whereas set only borrows its
    // argument, which the caller goes on owning.
    void (*get)(Outer*, Inner**);
    void (*set)(Outer*, Inner*);
    pelto__boolean_t (*has)(Outer*);
    void (*clear)(Outer*);
    pelto__boolean_t (*outerEquals)(Outer*, Outer*);
    pelto__boolean_t (*outerLess)(Outer*, Outer*);
    pelto__boolean_t (*innerEquals)(Inner*, Inner*);
    void (*change)(Inner*);  // makes the inner value differ from a default one

    // Takes one outer object through the states set to default, set to a changed value, and
    // cleared, and compares it with a second one that is never set. The order matters: clearing
    // comes last so that there is a non-default value to get rid of.
    void check() const {
        using OuterPtr = std::unique_ptr<Outer, void (*)(Outer*)>;
        using InnerPtr = std::unique_ptr<Inner, void (*)(Inner*)>;
        // Fetches the inner value into an owning pointer. Used as a temporary, it releases the
        // object once the comparison is done. If the getter wrote nothing, the failure is recorded
        // and the null pointer is released without a call.
        const auto fetch = [&](Outer* outer) {
            Inner* got = nullptr;
            get(outer, &got);
            EXPECT_NE(got, nullptr);
            return InnerPtr(got, releaseInner);
        };
        const OuterPtr absent(constructOuter(), releaseOuter);
        const OuterPtr present(constructOuter(), releaseOuter);
        // Serves twice: first as the value that makes the field present, and at the end as the
        // expected reading of an absent field.
        const InnerPtr defaults(constructInner(), releaseInner);

        set(present.get(), defaults.get());
        EXPECT_EQ(has(absent.get()), 0);
        EXPECT_EQ(has(present.get()), 1);
        // Present with a default value still differs from absent, and sorts after it.
        EXPECT_FALSE(outerEquals(absent.get(), present.get()));
        EXPECT_TRUE(outerLess(absent.get(), present.get()));
        EXPECT_FALSE(outerLess(present.get(), absent.get()));

        // Sets the field a second time without clearing it, so the new value must replace the
        // default one.
        const InnerPtr changed(constructInner(), releaseInner);
        change(changed.get());
        set(present.get(), changed.get());
        EXPECT_TRUE(innerEquals(fetch(present.get()).get(), changed.get()));

        clear(present.get());
        EXPECT_EQ(has(present.get()), 0);
        // After clearing, the object must equal one whose field was never set. If the old inner
        // value still took part in comparisons, this would fail even though has returns 0.
        EXPECT_TRUE(outerEquals(absent.get(), present.get()));
        // An absent field yields a new default value.
        EXPECT_TRUE(innerEquals(fetch(present.get()).get(), defaults.get()));
    }
};

TEST(FlatValues, OptionalFieldsTrackPresence) {
    // The callbacks at the end of these lists are lambdas without captures, which is what lets
    // them convert to the plain function pointer held in change.
    OptionalField<pelto_calibration_info_t, pelto_cmyk_curves_t>{
        &pelto_calibration_info__construct,
        &pelto_calibration_info__remove_ref,
        &pelto_cmyk_curves__construct,
        &pelto_cmyk_curves__remove_ref,
        &pelto_calibration_info_get_job_curves,
        &pelto_calibration_info_set_job_curves,
        &pelto_calibration_info_has_job_curves,
        &pelto_calibration_info_clear_job_curves,
        &pelto_calibration_info__equals,
        &pelto_calibration_info__less_than,
        &pelto_cmyk_curves__equals,
        [](pelto_cmyk_curves_t* curves) {
            // The new curve has a single entry of 0, while the default k curve has none. So {0}
            // differs from {} by length alone, which is enough to make the curves unequal.
            pelto_curve_t* curve = pelto_curve__construct(1);
            pelto_cmyk_curves_set_k(curves, curve);
            // The setter doesn't take over the caller's reference, so it has to be dropped here or
            // the curve would leak.
            pelto_curve__remove_ref(curve);
        }}
        .check();
    // Here the inner type is the outer type of the previous case, so presence is also checked one
    // level further up the nesting.
    OptionalField<pelto_bitmap_info_t, pelto_calibration_info_t>{
        &pelto_bitmap_info__construct,
        &pelto_bitmap_info__remove_ref,
        &pelto_calibration_info__construct,
        &pelto_calibration_info__remove_ref,
        &pelto_bitmap_info_get_calibration_info,
        &pelto_bitmap_info_set_calibration_info,
        &pelto_bitmap_info_has_calibration_info,
        &pelto_bitmap_info_clear_calibration_info,
        &pelto_bitmap_info__equals,
        &pelto_bitmap_info__less_than,
        &pelto_calibration_info__equals,
        [](pelto_calibration_info_t* info) {
            pelto_calibration_info_set_reapply_previous_job_curves(info, 1);
        }}
        .check();
    OptionalField<pelto_transfer_info_t, pelto_coordinates_t>{
        &pelto_transfer_info__construct,
        &pelto_transfer_info__remove_ref,
        &pelto_coordinates__construct,
        &pelto_coordinates__remove_ref,
        &pelto_transfer_info_get_clipping_window,
        &pelto_transfer_info_set_clipping_window,
        &pelto_transfer_info_has_clipping_window,
        &pelto_transfer_info_clear_clipping_window,
        &pelto_transfer_info__equals,
        &pelto_transfer_info__less_than,
        &pelto_coordinates__equals,
        [](pelto_coordinates_t* window) { pelto_coordinates_set_bottom(window, 3); }}
        .check();
}

TEST(FlatValues, CopyIsDeepAndIndependent) {
    const BitmapInfo original(pelto_bitmap_info__construct());
    {
        // These objects go out of scope before the copy is made. The original must hold its own
        // copies of the whole chain from curve to calibration, or it would be left with released
        // data.
        const CalibrationInfo calibration(pelto_calibration_info__construct());
        const CmykCurves curves(pelto_cmyk_curves__construct());
        const Curve curve = makeCurve({5, 6});
        pelto_cmyk_curves_set_y(curves.get(), curve.get());
        pelto_calibration_info_set_job_curves(calibration.get(), curves.get());
        pelto_bitmap_info_set_calibration_info(original.get(), calibration.get());
        pelto_bitmap_info_set_cnt_scanlines(original.get(), 7);
    }

    const BitmapInfo copy(pelto_bitmap_info__copy(original.get()));
    EXPECT_NE(copy.get(), original.get());
    // The copy is a new object with a single reference. The original's count stays at 1 as well,
    // which rules out a copy that merely shares it.
    EXPECT_EQ(referenceCount(copy.get()), 1);
    EXPECT_EQ(referenceCount(original.get()), 1);
    EXPECT_TRUE(pelto_bitmap_info__equals(copy.get(), original.get()));

    // Change the copy's nested curve and a scalar; the original keeps its own.
    const auto calibration =
        take<CalibrationInfo>(&pelto_bitmap_info_get_calibration_info, copy.get());
    // Getters return independent copies, so a nested change has to be written back level by level:
    // the curve into the curves, the curves into the calibration, the calibration into the copy.
    // Leaving out the last step would change nothing in the copy.
    const auto curves = take<CmykCurves>(&pelto_calibration_info_get_job_curves, calibration.get());
    const Curve changed = makeCurve({5, 7});
    pelto_cmyk_curves_set_y(curves.get(), changed.get());
    pelto_calibration_info_set_job_curves(calibration.get(), curves.get());
    pelto_bitmap_info_set_calibration_info(copy.get(), calibration.get());
    EXPECT_FALSE(pelto_bitmap_info__equals(copy.get(), original.get()));

    // Walks down the original again with fresh getter calls, because the handles fetched above
    // belong to the copy.
    const auto originalCalibration =
        take<CalibrationInfo>(&pelto_bitmap_info_get_calibration_info, original.get());
    const auto originalCurves =
        take<CmykCurves>(&pelto_calibration_info_get_job_curves, originalCalibration.get());
    EXPECT_EQ(entriesOf(take<Curve>(&pelto_cmyk_curves_get_y, originalCurves.get()).get()),
              (std::vector<int>{5, 6}));

    pelto_bitmap_info_set_cnt_scanlines(copy.get(), 8);
    pelto__int_t scanlines = 0;
    pelto_bitmap_info_get_cnt_scanlines(original.get(), &scanlines);
    EXPECT_EQ(scanlines, 7);
}

TEST(FlatValues, RemoveRefAcceptsNull) {
    // Wrappers and error paths can then release a handle without testing it first. Each type has a
    // function of its own, so each is called separately; the curve's is covered in its own test.
    pelto_coordinates__remove_ref(nullptr);
    pelto_ink_limit_info__remove_ref(nullptr);
    pelto_cmyk_curves__remove_ref(nullptr);
    pelto_calibration_info__remove_ref(nullptr);
    pelto_bitmap_info__remove_ref(nullptr);
    pelto_transfer_info__remove_ref(nullptr);
}

// ---- value types: equals and less_than -------------------------------------------

Coordinates coordinates(pelto__int_t left, pelto__int_t top, pelto__int_t right,
                        pelto__int_t bottom) {
    // Takes the values in the order in which less_than compares them, so the rows in the test
    // below can be read from left to right.
    Coordinates value(pelto_coordinates__construct());
    pelto_coordinates_set_left(value.get(), left);
    pelto_coordinates_set_top(value.get(), top);
    pelto_coordinates_set_right(value.get(), right);
    pelto_coordinates_set_bottom(value.get(), bottom);
    return value;
}

TEST(FlatValues, LessThanComparesFieldsInDeclaredOrder) {
    // In the first four rows the deciding field moves from left to top to right to bottom. Where
    // later fields exist, they point the other way: {1, 1, 9, 9} is still smaller than {1, 2, 0,
    // 0}, because 1 < 2 in the second place settles it.
    const struct {
        std::vector<pelto__int_t> smaller, larger;
    } cases[] = {
        {{1, 9, 9, 9}, {2, 0, 0, 0}},  // an earlier field decides over all later ones
        {{1, 1, 9, 9}, {1, 2, 0, 0}}, {{1, 1, 1, 9}, {1, 1, 2, 0}},
        {{1, 1, 1, 1}, {1, 1, 1, 2}}, {{-1, 0, 0, 0}, {0, 0, 0, 0}},  // signed
    };
    for (const auto& c : cases) {
        const auto a = coordinates(c.smaller[0], c.smaller[1], c.smaller[2], c.smaller[3]);
        const auto b = coordinates(c.larger[0], c.larger[1], c.larger[2], c.larger[3]);
        EXPECT_TRUE(pelto_coordinates__less_than(a.get(), b.get()));
        // Checked in both directions, since a function that always returned true would pass the
        // first check alone.
        EXPECT_FALSE(pelto_coordinates__less_than(b.get(), a.get()));
        EXPECT_FALSE(pelto_coordinates__equals(a.get(), b.get()));
    }
    // Two separate objects with the same contents: equality must go by value, not by handle.
    const auto a = coordinates(1, 2, 3, 4);
    const auto b = coordinates(1, 2, 3, 4);
    EXPECT_TRUE(pelto_coordinates__equals(a.get(), b.get()));
    EXPECT_FALSE(pelto_coordinates__less_than(a.get(), b.get()));
    EXPECT_FALSE(pelto_coordinates__less_than(a.get(), a.get()));
}

TEST(FlatValues, StringsCompareBytewiseAndCurvesLexicographically) {
    // "a" against "ab" shows that a prefix sorts first, and "Z" (0x5a) before "a" (0x61) rules out
    // ignoring case. The last two pairs need bytes compared as unsigned: as a signed char, 0x80 is
    // -128 and would sort before 0x7f.
    const std::pair<const char*, const char*> strings[] = {
        {"", "a"}, {"a", "ab"}, {"ab", "b"}, {"Z", "a"}, {"\x7f", "\x80"}, {"a\x01", "a\xff"}};
    for (const auto& [smaller, larger] : strings) {
        const CalibrationInfo a(pelto_calibration_info__construct());
        const CalibrationInfo b(pelto_calibration_info__construct());
        // The setter's parameter is not const, hence the cast. The text is a literal, so this
        // depends on the setter only reading it.
        pelto_calibration_info_set_graphics_halftone(a.get(), const_cast<char*>(smaller));
        pelto_calibration_info_set_graphics_halftone(b.get(), const_cast<char*>(larger));
        EXPECT_TRUE(pelto_calibration_info__less_than(a.get(), b.get())) << smaller;
        EXPECT_FALSE(pelto_calibration_info__less_than(b.get(), a.get())) << smaller;
    }

    // Entries are compared one by one and length counts only when one curve is a prefix of the
    // other: {1} is before {1, 0}, but {1, 5} is before {2} despite being longer. The pair {-1}
    // and {0} shows that entries are signed.
    const std::pair<std::vector<int>, std::vector<int>> curves[] = {
        {{}, {0}}, {{1}, {1, 0}}, {{1, 5}, {2}}, {{0, 3}, {1}}, {{-1}, {0}}};
    for (const auto& [smaller, larger] : curves) {
        const CmykCurves a(pelto_cmyk_curves__construct());
        const CmykCurves b(pelto_cmyk_curves__construct());
        // The temporary curve is released at the end of this statement, which works because the
        // setter makes its own copy.
        pelto_cmyk_curves_set_m(a.get(), makeCurve(smaller).get());
        pelto_cmyk_curves_set_m(b.get(), makeCurve(larger).get());
        EXPECT_TRUE(pelto_cmyk_curves__less_than(a.get(), b.get()));
        EXPECT_FALSE(pelto_cmyk_curves__less_than(b.get(), a.get()));
        EXPECT_FALSE(pelto_cmyk_curves__equals(a.get(), b.get()));
    }

    // Equal entries are equal curves, however they were made.
    const CmykCurves a(pelto_cmyk_curves__construct());
    const CmykCurves b(pelto_cmyk_curves__construct());
    // One curve has its zeros written explicitly, the other has them from construction; the
    // comparison must not tell them apart.
    pelto_cmyk_curves_set_c(a.get(), makeCurve({0, 0}).get());
    pelto_cmyk_curves_set_c(b.get(), Curve(pelto_curve__construct(2)).get());
    EXPECT_TRUE(pelto_cmyk_curves__equals(a.get(), b.get()));
}

// equals and less_than over a spread of values: less_than is a strict weak order
// whose equivalence is equals.
TEST(FlatValues, LessThanIsAStrictWeakOrderConsistentWithEquals) {
    // The loops produce 3 * 3 * 2 = 18 values. Their position is 6 * cmset + 2 * curves + reapply,
    // counting cmset from 0, and the indices used further down rely on it: values[7] is 6 + 0 + 1,
    // that is "a" without curves and with reapply set.
    std::vector<CalibrationInfo> values;
    for (const char* cmset : {"", "a", "b"}) {
        for (int curves = 0; curves < 3; ++curves) {
            for (const pelto__boolean_t reapply : {pelto__boolean_t{0}, pelto__boolean_t{1}}) {
                CalibrationInfo value(pelto_calibration_info__construct());
                pelto_calibration_info_set_text_cmset(value.get(), const_cast<char*>(cmset));
                // 0 leaves job_curves absent, while 1 and 2 make it present with c holding {1} or
                // {2}. The set thus covers presence as well as two different present values.
                if (curves > 0) {
                    const CmykCurves jobCurves(pelto_cmyk_curves__construct());
                    pelto_cmyk_curves_set_c(jobCurves.get(), makeCurve({curves}).get());
                    pelto_calibration_info_set_job_curves(value.get(), jobCurves.get());
                }
                pelto_calibration_info_set_reapply_previous_job_curves(value.get(), reapply);
                values.push_back(std::move(value));
            }
        }
    }
    // Adds a 19th value equal to values[7]. The other 18 differ from one another, so this is the
    // only pair of separate objects for which equals must be true.
    values.emplace_back(pelto_calibration_info__copy(values[7].get()));

    const auto less = [](const CalibrationInfo& a, const CalibrationInfo& b) {
        return pelto_calibration_info__less_than(a.get(), b.get()) != 0;
    };
    for (const auto& a : values) {
        EXPECT_FALSE(less(a, a));
        for (const auto& b : values) {
            const bool equal = pelto_calibration_info__equals(a.get(), b.get()) != 0;
            // Two values are equal exactly when neither sorts before the other. An ordering that
            // skipped a field would break this for two values that differ only there.
            EXPECT_EQ(equal, !less(a, b) && !less(b, a));
            EXPECT_FALSE(less(a, b) && less(b, a));
            for (const auto& c : values) {
                // Checks transitivity over each ordered triple, 19 * 19 * 19 = 6859 combinations,
                // which stays cheap with so small a set.
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c));
                }
            }
        }
    }
    // The declared order decides: text_cmset first, then presence of job_curves.
    EXPECT_TRUE(less(values[5], values[6]));  // "" with curves before "a" without
    // values[1] has reapply set and values[2] does not, so by that field alone the order would be
    // reversed. Presence of job_curves is compared first and wins.
    EXPECT_TRUE(less(values[1], values[2]));  // absent job_curves before present
    EXPECT_TRUE(pelto_calibration_info__equals(values[7].get(), values.back().get()));
}

}  // namespace
