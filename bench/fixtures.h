// The implementations and flat objects the benchmarks cross the boundary with.
// The implementations are defined in fixtures.cpp, apart from every loop that
// calls them, so that no call on them can be devirtualised or inlined.
#ifndef PELTO_BENCH_FIXTURES_H
#define PELTO_BENCH_FIXTURES_H

#include <pelto/common.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/transfer.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <cstdint>
#include <memory>

namespace pelto_bench {

using vrel::iface::pelto::ITransfer;
using vrel::iface::pelto::ITransferClient;
using vrel::iface::pelto::IWriteChunkMonitor;

// Tags of flat objects the component did not build: another binding's, and the
// hand-written bridges of the benchmarks.
inline constexpr pelto__int_t kForeignTag = 2;
inline constexpr pelto__int_t kHandTag = 3;

// Each method does nothing but count its calls.
std::shared_ptr<ITransferClient> makeClient();
// The same on a cache line of its own (control block included), so that
// threads converting distinct clients never write to a shared line.
std::shared_ptr<ITransferClient> makePaddedClient();
std::shared_ptr<IWriteChunkMonitor> makeMonitor();
std::shared_ptr<ITransfer> makeServer();

// A BitmapInfo with every nested value present: calibration info with six
// strings, job curves of four 256-entry curves, ink limits.
vrel::iface::pelto::BitmapInfo fullBitmapInfo();

// Calls received by an implementation made above.
std::uint64_t callsOf(const std::shared_ptr<ITransferClient>& client);
std::uint64_t callsOf(const std::shared_ptr<IWriteChunkMonitor>& monitor);
std::uint64_t callsOf(const std::shared_ptr<ITransfer>& server);

// ITransfer::RegisterServer and UnregisterServer, through the server's class.
void registerServer(std::shared_ptr<ITransfer> server);
void unregisterServer();

// Runs the registered clean-ups in reverse order; main calls it after the run,
// before it checks the flat layer's live objects.
void atTeardown(void (*cleanUp)());
void tearDown();

}  // namespace pelto_bench

#endif  // PELTO_BENCH_FIXTURES_H
