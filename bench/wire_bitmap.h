// A BitmapData to and from its Cap'n Proto form (wire.capnp's BitmapInfo), for
// both Cap'n Proto floors.
#ifndef PELTO_BENCH_WIRE_BITMAP_H
#define PELTO_BENCH_WIRE_BITMAP_H

#include "bitmap_data.h"
#include "wire.capnp.h"

namespace pelto_bench {

void encode(pelto::wire::BitmapInfo::Builder info, const BitmapData& data);
BitmapData decode(pelto::wire::BitmapInfo::Reader info);

}  // namespace pelto_bench

#endif  // PELTO_BENCH_WIRE_BITMAP_H
