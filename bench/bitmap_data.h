// A BitmapInfo as plain data, every field present: what the floors of the
// transport's benchmarks send, each in its own wire form.
#ifndef PELTO_BENCH_BITMAP_DATA_H
#define PELTO_BENCH_BITMAP_DATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace pelto_bench {

struct BitmapData {
    std::int32_t cntPixelsPerScanline = 0;
    std::int32_t cntScanlines = 0;
    std::vector<std::string> strings;               // the six cmsets and halftones
    std::vector<std::vector<std::int32_t>> curves;  // c, m, y, k
    std::uint8_t reapplyPreviousJobCurves = 0;
    std::int32_t inkLimitNonText = 0;
    std::int32_t inkLimitText = 0;
};

}  // namespace pelto_bench

#endif  // PELTO_BENCH_BITMAP_DATA_H
