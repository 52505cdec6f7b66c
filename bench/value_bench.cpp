// 6. Value accessors against the bare flat accessors: BitmapInfo's
//    cnt_scanlines getter and setter, and BitmapInfo::toString with every
//    nested value present against the same text written from the flat getters.
#include <benchmark/benchmark.h>
#include <pelto/common.h>
#include <vrel/iface/pelto/bitmap_info.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "allocation_counter.h"
#include "objects.h"
#include "registry.h"

namespace pelto_bench {
namespace {

using namespace vrel::iface::pelto;

// ---- the same text from the bare flat getters ---------------------------------------

void writeString(std::ostream& out, pelto__string_h text) {
    out << text;
    pelto_string__destruct(text);
}

void writeCurve(std::ostream& out, pelto_curve_t* curve) {
    out << '[';
    const pelto__int_t length = pelto_curve__get_length(curve);
    for (pelto__int_t i = 0; i < length; ++i) out << (i != 0 ? ", " : "") << pelto_curve_get(curve, i);
    out << ']';
    pelto_curve__remove_ref(curve);
}

void writeCmykCurves(std::ostream& out, pelto_cmyk_curves_t* curves) {
    pelto_curve_t* curve = nullptr;
    out << "CmykCurves; c=";
    pelto_cmyk_curves_get_c(curves, &curve);
    writeCurve(out, curve);
    out << "; m=";
    pelto_cmyk_curves_get_m(curves, &curve);
    writeCurve(out, curve);
    out << "; y=";
    pelto_cmyk_curves_get_y(curves, &curve);
    writeCurve(out, curve);
    out << "; k=";
    pelto_cmyk_curves_get_k(curves, &curve);
    writeCurve(out, curve);
    pelto_cmyk_curves__remove_ref(curves);
}

void writeCalibrationInfo(std::ostream& out, pelto_calibration_info_t* info) {
    pelto__string_h text = nullptr;
    out << "CalibrationInfo; text_cmset=";
    pelto_calibration_info_get_text_cmset(info, &text);
    writeString(out, text);
    out << "; text_halftone=";
    pelto_calibration_info_get_text_halftone(info, &text);
    writeString(out, text);
    out << "; non_text_cmset=";
    pelto_calibration_info_get_non_text_cmset(info, &text);
    writeString(out, text);
    out << "; non_text_halftone=";
    pelto_calibration_info_get_non_text_halftone(info, &text);
    writeString(out, text);
    out << "; graphics_cmset=";
    pelto_calibration_info_get_graphics_cmset(info, &text);
    writeString(out, text);
    out << "; graphics_halftone=";
    pelto_calibration_info_get_graphics_halftone(info, &text);
    writeString(out, text);
    out << "; job_curves=";
    if (pelto_calibration_info_has_job_curves(info) != 0) {
        pelto_cmyk_curves_t* curves = nullptr;
        pelto_calibration_info_get_job_curves(info, &curves);
        writeCmykCurves(out, curves);
    } else {
        out << "'none'";
    }
    pelto__boolean_t reapply = 0;
    pelto_calibration_info_get_reapply_previous_job_curves(info, &reapply);
    out << "; reapply_previous_job_curves=" << (reapply != 0);
    pelto_calibration_info__remove_ref(info);
}

std::string flatBitmapInfoText(pelto_bitmap_info_t* info) {
    std::ostringstream out;
    pelto__int_t count = 0;
    pelto_bitmap_info_get_cnt_pixels_per_scanline(info, &count);
    out << "BitmapInfo; cnt_pixels_per_scanline=" << count;
    pelto_bitmap_info_get_cnt_scanlines(info, &count);
    out << "; cnt_scanlines=" << count << "; calibration_info=";
    if (pelto_bitmap_info_has_calibration_info(info) != 0) {
        pelto_calibration_info_t* calibration = nullptr;
        pelto_bitmap_info_get_calibration_info(info, &calibration);
        writeCalibrationInfo(out, calibration);
    } else {
        out << "'none'";
    }
    pelto_ink_limit_info_t* inkLimits = nullptr;
    pelto_bitmap_info_get_ink_limit_info(info, &inkLimits);
    pelto__int_t limit = 0;
    pelto_ink_limit_info_get_ink_limit_non_text(inkLimits, &limit);
    out << "; ink_limit_info=InkLimitInfo; ink_limit_non_text=" << limit;
    pelto_ink_limit_info_get_ink_limit_text(inkLimits, &limit);
    out << "; ink_limit_text=" << limit;
    pelto_ink_limit_info__remove_ref(inkLimits);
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
