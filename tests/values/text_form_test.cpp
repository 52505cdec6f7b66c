// The text forms of the value types and of Curve.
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

#include <iomanip>
#include <sstream>
#include <string>

namespace {

using namespace vrel::iface::pelto;
using testing::Contains;
using testing::Not;

// Sets all four edges, in the order in which toString() writes them.
Coordinates edges(int left, int top, int right, int bottom) {
    Coordinates value;
    value.setLeft(left);
    value.setTop(top);
    value.setRight(right);
    value.setBottom(bottom);
    return value;
}

// The non-text limit comes first, as in the text form, so inkLimits(7, 9) reads as 7 for non-text
// and 9 for text.
InkLimitInfo inkLimits(int nonText, int text) {
    InkLimitInfo value;
    value.setInkLimitNonText(nonText);
    value.setInkLimitText(text);
    return value;
}

// The six strings follow the order of the text form: cmset before halftone, for text, then
// non-text, then graphics. Job curves and the reapply flag keep their defaults, so a test that
// needs them sets them afterwards.
CalibrationInfo calibration(const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                            const std::string& e, const std::string& f) {
    CalibrationInfo value;
    value.setTextCmset(a);
    value.setTextHalftone(b);
    value.setNonTextCmset(c);
    value.setNonTextHalftone(d);
    value.setGraphicsCmset(e);
    value.setGraphicsHalftone(f);
    return value;
}

// Goes through operator<< on a fresh stream, so no width or fill left by an earlier insertion can
// affect the result.
template <class T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(TextForm, CoordinatesAndInkLimits) {
    EXPECT_EQ(edges(10, 20, 300, 400).toString(), "Coordinates; left=10; top=20; right=300; bottom=400");
    // The smallest int is written as a subtraction because 2147483648 does not fit in a 32-bit
    // int, so negating that literal would not give an int expression.
    EXPECT_EQ(edges(-5, 0, -2147483647 - 1, 2147483647).toString(),
              "Coordinates; left=-5; top=0; right=-2147483648; bottom=2147483647");
    EXPECT_EQ(inkLimits(7, 9).toString(), "InkLimitInfo; ink_limit_non_text=7; ink_limit_text=9");

    // Setting one limit leaves the other at its default of 0, which is still written out rather
    // than left out.
    InkLimitInfo onlyText;
    onlyText.setInkLimitText(9);
    EXPECT_EQ(onlyText.toString(), "InkLimitInfo; ink_limit_non_text=0; ink_limit_text=9");
}

TEST(TextForm, CurvesAreBracketedListsWrittenPieceByPiece) {
    EXPECT_EQ(streamed(Curve{}), "[]");
    EXPECT_EQ(streamed(Curve{0, 128, 255}), "[0, 128, 255]");
    EXPECT_EQ(streamed(Curve{-1}), "[-1]");

    std::ostringstream padded;
    // A stream's width is used up by the first formatted insertion. Here that is the bracket,
    // padded from one character to three, and the numbers follow unpadded. Had the list been
    // inserted as one string, its six characters would exceed the width of 3 and no blanks would
    // appear.
    padded << std::setw(3) << Curve{1, 2};
    EXPECT_EQ(padded.str(), "  [1, 2]") << "the width applies to the opening bracket alone";
}

TEST(TextForm, CmykCurvesInChannelOrderWhateverTheOrderOfSetting) {
    CmykCurves curves;
    EXPECT_EQ(curves.toString(), "CmykCurves; c=[]; m=[]; y=[]; k=[]");
    // K, Y and C are set in an order that differs from the output, and M is left out. The text
    // must still run c, m, y, k, with the untouched channel shown as an empty list.
    curves.setK(Curve{4});
    curves.setY(Curve{3});
    curves.setC(Curve{0, 255});
    EXPECT_EQ(curves.toString(), "CmykCurves; c=[0, 255]; m=[]; y=[3]; k=[4]");
}

TEST(TextForm, CalibrationInfo) {
    // Six different letters make any two swapped fields visible in the text.
    CalibrationInfo info = calibration("A", "B", "C", "D", "E", "F");
    EXPECT_EQ(info.toString(),
              "CalibrationInfo; text_cmset=A; text_halftone=B; non_text_cmset=C; non_text_halftone=D; "
              "graphics_cmset=E; graphics_halftone=F; job_curves='none'; reapply_previous_job_curves=0");

    // Once set, the curves replace the quoted 'none' with their own full text, unquoted and
    // without closing mark. The outer list simply goes on after k=[], so only the field order
    // tells where the nested value ends.
    CmykCurves jobCurves;
    jobCurves.setC(Curve{0, 255});
    info.setJobCurves(jobCurves);
    info.setReapplyPreviousJobCurves(true);
    EXPECT_EQ(info.toString(),
              "CalibrationInfo; text_cmset=A; text_halftone=B; non_text_cmset=C; non_text_halftone=D; "
              "graphics_cmset=E; graphics_halftone=F; job_curves=CmykCurves; c=[0, 255]; m=[]; y=[]; "
              "k=[]; reapply_previous_job_curves=1");
}

TEST(TextForm, StringsAreWrittenAsTheyReachTheFlatLayer) {
    EXPECT_EQ(CalibrationInfo().toString(),
              "CalibrationInfo; text_cmset=; text_halftone=; non_text_cmset=; non_text_halftone=; "
              "graphics_cmset=; graphics_halftone=; job_curves='none'; reapply_previous_job_curves=0");
    // Nothing is escaped: separators, equals signs and quotes appear as given, so the text cannot
    // be split back into fields reliably. The string with a NUL is seven characters long but shows
    // only "cut", and "%s%n" must come out literally instead of acting as a format.
    const CalibrationInfo awkward = calibration("a;b", "x=y", "\"q\"", "'s'", std::string("cut\0off", 7), "%s%n");
    EXPECT_EQ(awkward.toString(),
              "CalibrationInfo; text_cmset=a;b; text_halftone=x=y; non_text_cmset=\"q\"; "
              "non_text_halftone='s'; graphics_cmset=cut; graphics_halftone=%s%n; job_curves='none'; "
              "reapply_previous_job_curves=0");
}

TEST(TextForm, BitmapInfo) {
    // The calibration info stays unset here and shows as 'none', while the ink limits appear as
    // nested text.
    BitmapInfo info;
    info.setCntPixelsPerScanline(100);
    info.setCntScanlines(50);
    info.setInkLimitInfo(inkLimits(7, 9));
    EXPECT_EQ(info.toString(),
              "BitmapInfo; cnt_pixels_per_scanline=100; cnt_scanlines=50; calibration_info='none'; "
              "ink_limit_info=InkLimitInfo; ink_limit_non_text=7; ink_limit_text=9");
}

TEST(TextForm, BitmapInfoWithJobCurvesNestsFourTypesInOrder) {
    // The expected text descends from the bitmap through the calibration info to the curves, then
    // climbs back: the reapply flag belongs to the calibration info again, and the ink limits to
    // the bitmap. The scanline count is never set and shows as 0.
    CalibrationInfo calibrationInfo = calibration("A", "B", "C", "D", "E", "F");
    CmykCurves jobCurves;
    jobCurves.setM(Curve{1, 2});
    calibrationInfo.setJobCurves(jobCurves);
    BitmapInfo info;
    info.setCntPixelsPerScanline(-1);
    info.setCalibrationInfo(calibrationInfo);
    info.setInkLimitInfo(inkLimits(7, 9));
    EXPECT_EQ(info.toString(),
              "BitmapInfo; cnt_pixels_per_scanline=-1; cnt_scanlines=0; calibration_info=CalibrationInfo; "
              "text_cmset=A; text_halftone=B; non_text_cmset=C; non_text_halftone=D; graphics_cmset=E; "
              "graphics_halftone=F; job_curves=CmykCurves; c=[]; m=[1, 2]; y=[]; k=[]; "
              "reapply_previous_job_curves=0; ink_limit_info=InkLimitInfo; ink_limit_non_text=7; "
              "ink_limit_text=9");
}

TEST(TextForm, TransferInfo) {
    // Two unset fields of the same type behave differently: the clipping window is optional and
    // shows as 'none', whereas the padding always has a value and shows as zero coordinates.
    TransferInfo info;
    info.setIs1200Dpi(true);
    info.setIsColor(true);
    EXPECT_EQ(info.toString(),
              "TransferInfo; clipping_window='none'; rotate_180=0; is_1200_dpi=1; padding=Coordinates; "
              "left=0; top=0; right=0; bottom=0; is_color=1");

    // The second round turns rotation on and color off, so both flags are seen as 0 and as 1, and
    // the window now shows its edges.
    info.setClippingWindow(edges(1, 2, 3, 4));
    info.setRotate180(true);
    info.setIsColor(false);
    EXPECT_EQ(info.toString(),
              "TransferInfo; clipping_window=Coordinates; left=1; top=2; right=3; bottom=4; rotate_180=1; "
              "is_1200_dpi=1; padding=Coordinates; left=0; top=0; right=0; bottom=0; is_color=0");
}

TEST(TextForm, AbsentOptionalFieldsAreNeverRead) {
    struct Case {
        std::string (*text)();
        const char* has;
        const char* get;
    };
    // Each lambda captures nothing, which lets it convert to the plain function pointer in Case.
    // It builds its object only when called, so construction and formatting both fall inside the
    // journal.
    const Case cases[] = {
        {[] { return CalibrationInfo().toString(); }, "pelto_calibration_info_has_job_curves",
         "pelto_calibration_info_get_job_curves"},
        {[] { return BitmapInfo().toString(); }, "pelto_bitmap_info_has_calibration_info",
         "pelto_bitmap_info_get_calibration_info"},
        {[] { return TransferInfo().toString(); }, "pelto_transfer_info_has_clipping_window",
         "pelto_transfer_info_get_clipping_window"},
    };
    for (const Case& c : cases) {
        pelto::testing::startJournal();
        const std::string text = c.text();
        const auto calls = pelto::testing::functionNames(pelto::testing::stopJournal());
        // Finding the "has" call also proves that the journal recorded something; with an empty
        // journal the check below would pass without meaning anything.
        EXPECT_THAT(calls, Contains(c.has));
        EXPECT_THAT(calls, Not(Contains(c.get))) << text;
    }
}

}  // namespace
