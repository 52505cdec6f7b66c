/*
 * Copies a BitmapData field by field into a Cap'n Proto message and back. Both directions rely on
 * the same fixed positions in strings and curves, so a round trip gives back the same values only
 * while the two orders match.
 */
#include "wire_bitmap.h"

namespace pelto_bench {
namespace {

// Only a view, valid while text lives unchanged. That is enough here, since a Cap'n Proto setter
// copies the bytes into the message.
kj::ArrayPtr<const kj::byte> bytesOf(const std::string& text) {
    return kj::arrayPtr(reinterpret_cast<const kj::byte*>(text.data()), text.size());
}

}  // namespace

// Indexes strings 0 to 5 and curves 0 to 3 unchecked, so data must hold at least six strings and
// four curves.
void encode(pelto::wire::BitmapInfo::Builder info, const BitmapData& data) {
    info.setCntPixelsPerScanline(data.cntPixelsPerScanline);
    info.setCntScanlines(data.cntScanlines);
    auto calibration = info.initCalibrationInfo();
    calibration.setTextCmset(bytesOf(data.strings[0]));
    calibration.setTextHalftone(bytesOf(data.strings[1]));
    calibration.setNonTextCmset(bytesOf(data.strings[2]));
    calibration.setNonTextHalftone(bytesOf(data.strings[3]));
    calibration.setGraphicsCmset(bytesOf(data.strings[4]));
    calibration.setGraphicsHalftone(bytesOf(data.strings[5]));
    auto curves = calibration.initJobCurves();
    curves.setC(kj::arrayPtr(data.curves[0].data(), data.curves[0].size()));
    curves.setM(kj::arrayPtr(data.curves[1].data(), data.curves[1].size()));
    curves.setY(kj::arrayPtr(data.curves[2].data(), data.curves[2].size()));
    curves.setK(kj::arrayPtr(data.curves[3].data(), data.curves[3].size()));
    calibration.setReapplyPreviousJobCurves(data.reapplyPreviousJobCurves);
    auto inkLimits = info.initInkLimitInfo();
    inkLimits.setInkLimitNonText(data.inkLimitNonText);
    inkLimits.setInkLimitText(data.inkLimitText);
}

BitmapData decode(pelto::wire::BitmapInfo::Reader info) {
    BitmapData data;
    data.cntPixelsPerScanline = info.getCntPixelsPerScanline();
    data.cntScanlines = info.getCntScanlines();
    const auto calibration = info.getCalibrationInfo();
    // The list order is the index order encode uses: text, non-text, graphics, each cmset before
    // its halftone.
    for (const auto text :
         {calibration.getTextCmset(), calibration.getTextHalftone(), calibration.getNonTextCmset(),
          calibration.getNonTextHalftone(), calibration.getGraphicsCmset(), calibration.getGraphicsHalftone()}) {
        // Built from a pair of iterators, so zero bytes inside the data are kept.
        data.strings.emplace_back(text.asChars().begin(), text.asChars().end());
    }
    const auto curves = calibration.getJobCurves();
    for (const auto curve : {curves.getC(), curves.getM(), curves.getY(), curves.getK()}) {
        std::vector<std::int32_t>& entries = data.curves.emplace_back();
        entries.reserve(curve.size());
        for (const std::int32_t entry : curve) entries.push_back(entry);
    }
    data.reapplyPreviousJobCurves = calibration.getReapplyPreviousJobCurves();
    data.inkLimitNonText = info.getInkLimitInfo().getInkLimitNonText();
    data.inkLimitText = info.getInkLimitInfo().getInkLimitText();
    return data;
}

}  // namespace pelto_bench
