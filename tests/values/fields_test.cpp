// How each kind of field crosses the flat boundary: the flat calls of getters
// and setters, curve conversions, independent copies and optional fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/curve.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/transfer_info.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vrel::iface::pelto;
using pelto::testing::startJournal;
using pelto::testing::stopJournal;
using pelto::testing::texts;
using testing::ElementsAre;
using testing::ElementsAreArray;

// Only calls made while the action runs are returned, so whatever a test builds beforehand stays
// out of the list, while temporaries created inside the action appear with both their construction
// and their release.
std::vector<std::string> journalOf(const std::function<void()>& action) {
    startJournal();
    action();
    return texts(stopJournal());
}

// Compares the whole call list for one field of each kind, so an extra, missing or reordered flat
// call fails the case. The shared pattern is a reference taken on the owning object before the
// access and dropped after it, with any string or nested object handled in between.
TEST(FieldAccess, EachKindMakesItsFlatCallsInOrder) {
    BitmapInfo bitmap;
    CalibrationInfo calibration;
    TransferInfo transfer;
    struct Case {
        const char* what;
        std::function<void()> action;
        std::vector<std::string> calls;
    };
    // The three objects above exist before recording starts, so their construction is in no list.
    // The cases that build a temporary, the nested setter and the curve getter, therefore begin
    // with a construct call and end with the release of that temporary. The nested getter likewise
    // ends with a second coordinates release, because its discarded result dies inside the action.
    // The curve getter shows a length query and no entry reads, since a new CmykCurves has an
    // empty curve there.
    const Case cases[] = {
        {"integer getter",
         [&] { (void)bitmap.getCntScanlines(); },
         {"pelto_bitmap_info__add_ref(h)", "pelto_bitmap_info_get_cnt_scanlines(h)",
          "pelto_bitmap_info__remove_ref(h)"}},
        {"integer setter",
         [&] { bitmap.setCntScanlines(3); },
         {"pelto_bitmap_info__add_ref(h)", "pelto_bitmap_info_set_cnt_scanlines(h)",
          "pelto_bitmap_info__remove_ref(h)"}},
        {"boolean getter",
         [&] { (void)transfer.getRotate180(); },
         {"pelto_transfer_info__add_ref(h)", "pelto_transfer_info_get_rotate_180(h)",
          "pelto_transfer_info__remove_ref(h)"}},
        {"string getter",
         [&] { (void)calibration.getTextCmset(); },
         {"pelto_calibration_info__add_ref(h)", "pelto_calibration_info_get_text_cmset(h)", "pelto_string__destruct(h)",
          "pelto_calibration_info__remove_ref(h)"}},
        {"string setter",
         [&] { calibration.setTextCmset(""); },
         {"pelto_calibration_info__add_ref(h)", "pelto_string__construct(h)",
          "pelto_calibration_info_set_text_cmset(h,h)", "pelto_string__destruct(h)",
          "pelto_calibration_info__remove_ref(h)"}},
        {"nested getter (and the end of its result)",
         [&] { (void)transfer.getPadding(); },
         {"pelto_transfer_info__add_ref(h)", "pelto_transfer_info_get_padding(h)", "pelto_coordinates__copy(h)",
          "pelto_coordinates__remove_ref(h)", "pelto_transfer_info__remove_ref(h)",
          "pelto_coordinates__remove_ref(h)"}},
        {"nested setter",
         [&] { transfer.setPadding(Coordinates()); },
         {"pelto_coordinates__construct()", "pelto_transfer_info__add_ref(h)", "pelto_coordinates__add_ref(h)",
          "pelto_coordinates__copy(h)", "pelto_coordinates__remove_ref(h)", "pelto_transfer_info_set_padding(h,h)",
          "pelto_coordinates__remove_ref(h)", "pelto_transfer_info__remove_ref(h)",
          "pelto_coordinates__remove_ref(h)"}},
        {"optional has",
         [&] { (void)bitmap.hasCalibrationInfo(); },
         {"pelto_bitmap_info__add_ref(h)", "pelto_bitmap_info_has_calibration_info(h)",
          "pelto_bitmap_info__remove_ref(h)"}},
        {"optional clear",
         [&] { transfer.clearClippingWindow(); },
         {"pelto_transfer_info__add_ref(h)", "pelto_transfer_info_clear_clipping_window(h)",
          "pelto_transfer_info__remove_ref(h)"}},
        {"curve getter",
         [&] { (void)CmykCurves().getC(); },
         {"pelto_cmyk_curves__construct()", "pelto_cmyk_curves__add_ref(h)", "pelto_cmyk_curves_get_c(h)",
          "pelto_curve__get_length(h)", "pelto_curve__remove_ref(h)", "pelto_cmyk_curves__remove_ref(h)",
          "pelto_cmyk_curves__remove_ref(h)"}},
    };
    // The label is printed on failure, as the loop would otherwise not tell which case broke.
    for (const Case& c : cases) EXPECT_THAT(journalOf(c.action), ElementsAreArray(c.calls)) << c.what;
}

TEST(CurveConversion, OneConstructThenOneSetPerEntryInIndexOrder) {
    const Curve curve{-7, 0, 255};
    std::vector<std::string> calls;
    pelto_curve_t* flat = nullptr;
    startJournal();
    flat = ConvertCurve_TO_pelto_curve_h(curve);
    calls = texts(stopJournal());
    // The recorded text shows the handle but neither index nor value, so this proves one set per
    // entry, and the order has to be checked by reading entries back.
    EXPECT_THAT(calls, ElementsAre("pelto_curve__construct()", "pelto_curve_set(h)", "pelto_curve_set(h)",
                                   "pelto_curve_set(h)"));
    // A wrong length must stop the test here, because index 2 is read below.
    ASSERT_EQ(pelto_curve__get_length(flat), 3);
    EXPECT_EQ(pelto_curve_get(flat, 0), -7);
    EXPECT_EQ(pelto_curve_get(flat, 2), 255);

    startJournal();
    const Curve back = Convertpelto_curve_h_TO_Curve(flat);
    EXPECT_THAT(texts(stopJournal()), ElementsAre("pelto_curve__get_length(h)", "pelto_curve_get(h)",
                                                  "pelto_curve_get(h)", "pelto_curve_get(h)"));
    // Covers the middle entry too, which the direct reads above skip.
    EXPECT_EQ(back, curve);
    // Converting back neither keeps nor drops a reference, so the one from the first conversion
    // remains and must be released below.
    EXPECT_EQ(pelto::testing::referenceCount(flat), 1) << "the flat curve stays the caller's";
    pelto_curve__remove_ref(flat);
}

TEST(CurveConversion, EmptyAndMisreportedLengthsGiveEmptyCurves) {
    startJournal();
    // An empty curve still gives a real flat object that has to be released; it just gets no set
    // calls.
    pelto_curve_t* const empty = ConvertCurve_TO_pelto_curve_h(Curve{});
    EXPECT_THAT(texts(stopJournal()), ElementsAre("pelto_curve__construct()"));
    EXPECT_TRUE(Convertpelto_curve_h_TO_Curve(empty).empty());
    pelto_curve__remove_ref(empty);

    // A negative length must count as zero entries. Taken as an unsigned size, -1 would turn into
    // an enormous count.
    for (const pelto__int_t reported : {-1, INT_MIN}) {
        pelto_curve_t* const misreporting = pelto::testing::makeCurveReportingLength(reported);
        startJournal();
        EXPECT_TRUE(Convertpelto_curve_h_TO_Curve(misreporting).empty()) << reported;
        // The length query is the sole call, so no entry was read on the strength of the bad
        // length.
        EXPECT_THAT(texts(stopJournal()), ElementsAre("pelto_curve__get_length(h)"));
        pelto_curve__remove_ref(misreporting);
    }
}

TEST(FieldAccess, GettersReturnIndependentCopies) {
    CmykCurves curves;
    curves.setC(Curve{1});
    Curve c = curves.getC();
    c.push_back(2);
    // The push_back above changed just the local copy; the owner sees {1, 2} once setC is called.
    EXPECT_EQ(curves.getC(), Curve{1});
    curves.setC(c);
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(curves.getC(), (Curve{1, 2}));

    CalibrationInfo calibration;
    calibration.setJobCurves(curves);
    CmykCurves jobCurves = calibration.getJobCurves();
    jobCurves.setM(Curve{9});
    EXPECT_EQ(calibration.getJobCurves(), curves);
    // Changing a nested value takes three steps: get a copy, modify it, set it back. Until this
    // line the calibration still holds the curves without M.
    calibration.setJobCurves(jobCurves);
    EXPECT_EQ(calibration.getJobCurves().getM(), Curve{9});

    BitmapInfo bitmap;
    bitmap.setCalibrationInfo(calibration);
    CalibrationInfo nestedCalibration = bitmap.getCalibrationInfo();
    nestedCalibration.setTextCmset("changed");
    InkLimitInfo limits = bitmap.getInkLimitInfo();
    limits.setInkLimitText(5);
    EXPECT_EQ(bitmap.getCalibrationInfo(), calibration);
    EXPECT_EQ(bitmap.getInkLimitInfo(), InkLimitInfo());

    TransferInfo transfer;
    Coordinates padding = transfer.getPadding();
    padding.setTop(3);
    // Reading an absent optional field yields a usable default object, and neither the read nor a
    // change to that object makes the field present, as the check of hasClippingWindow shows.
    Coordinates window = transfer.getClippingWindow();
    window.setLeft(4);
    EXPECT_EQ(transfer.getPadding(), Coordinates());
    EXPECT_FALSE(transfer.hasClippingWindow());
    transfer.setPadding(padding);
    EXPECT_EQ(transfer.getPadding().getTop(), 3);
}

TEST(FieldAccess, OptionalFieldsAreSetAndClearedAlone) {
    BitmapInfo bitmap;
    InkLimitInfo limits;
    limits.setInkLimitNonText(70);
    bitmap.setInkLimitInfo(limits);
    EXPECT_FALSE(bitmap.hasCalibrationInfo());
    // Presence is tracked apart from content: a default-constructed value still counts as set.
    bitmap.setCalibrationInfo(CalibrationInfo());
    EXPECT_TRUE(bitmap.hasCalibrationInfo());
    bitmap.clearCalibrationInfo();
    EXPECT_FALSE(bitmap.hasCalibrationInfo());
    EXPECT_EQ(bitmap.getInkLimitInfo(), limits) << "clearing the calibration leaves the ink limits";

    TransferInfo transfer;
    Coordinates padding;
    padding.setRight(8);
    transfer.setPadding(padding);
    transfer.setClippingWindow(Coordinates());
    EXPECT_TRUE(transfer.hasClippingWindow());
    transfer.clearClippingWindow();
    EXPECT_FALSE(transfer.hasClippingWindow());
    EXPECT_EQ(transfer.getPadding(), padding) << "clearing the window leaves the padding";

    CalibrationInfo calibration;
    calibration.setJobCurves(CmykCurves());
    EXPECT_TRUE(calibration.hasJobCurves());
    calibration.clearJobCurves();
    EXPECT_FALSE(calibration.hasJobCurves());
}

TEST(FieldAccess, ValuesPassUnchanged) {
    // Nothing is clamped, swapped or rejected: left may exceed right, and INT_MIN survives the
    // round trip.
    Coordinates inverted;
    inverted.setLeft(500);
    inverted.setRight(-500);
    inverted.setTop(0);
    inverted.setBottom(INT_MIN);
    EXPECT_EQ(inverted.getLeft(), 500);
    EXPECT_EQ(inverted.getRight(), -500);
    EXPECT_EQ(inverted.getBottom(), INT_MIN);

    BitmapInfo geometry;
    geometry.setCntPixelsPerScanline(0);
    geometry.setCntScanlines(-50);
    EXPECT_EQ(geometry.getCntPixelsPerScanline(), 0);
    EXPECT_EQ(geometry.getCntScanlines(), -50);

    CalibrationInfo strings;
    // Separators, quotes and bytes that can't occur in valid UTF-8 must come back byte for byte,
    // with no escaping or re-encoding.
    for (const std::string& text : {std::string(";="), std::string("\"'"), std::string("\xff\xfe")}) {
        strings.setNonTextHalftone(text);
        EXPECT_EQ(strings.getNonTextHalftone(), text);
    }
    // The explicit length of 9 (four characters, the zero byte, four more) is needed, since
    // building from the literal alone would already stop at the zero. The setter thus receives all
    // nine bytes, and the getter returns the four before the zero.
    strings.setNonTextHalftone(std::string("kept\0lost", 9));
    EXPECT_EQ(strings.getNonTextHalftone(), "kept");
}

}  // namespace
