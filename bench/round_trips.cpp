// Round trips per call over a link of known delay:
//   pelto_round_trips <address> <round trip ms> [<calls>]
// connects to a board of pelto_bench_peer --serve, times each of <calls> (50)
// nested writeChunk (the board calls writeChunkHandled back before it
// returns) and createBitmap with a full BitmapInfo, and prints the median of
// each in milliseconds and in round trips of the link, then the CPU time this
// process used, connecting included. bench/delayed_link.sh sets up such a
// link between two network namespaces; bench/client_processes.sh runs many at
// once.
//   pelto_round_trips <address> --idle
// connects, makes one call of each kind, says "ready" and stays connected
// without a call until its input closes: the idle client of the benchmarks.
#include <pelto/transport.h>
#include <unistd.h>
#include <vrel/iface/pelto/transfer.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

using namespace vrel::iface::pelto;
using Clock = std::chrono::steady_clock;

template <class Call>
double medianMilliseconds(int calls, Call call) {
    call();  // the first finds the threads and the connection cold
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        const auto start = Clock::now();
        call();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + calls / 2, times.end());
    return times[static_cast<std::size_t>(calls / 2)];
}

double cpuMilliseconds() {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) * 1e3 + static_cast<double>(used.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const bool idle = argc == 3 && std::string(argv[2]) == "--idle";
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr,
                     "usage: pelto_round_trips <address> <round trip ms> [<calls>]\n"
                     "       pelto_round_trips <address> --idle\n");
        return 2;
    }
    const double roundTrip = idle ? 1 : std::stod(argv[2]);
    const int calls = argc == 4 ? std::max(1, std::stoi(argv[3])) : 50;
    pelto_transport_client_t* const client = pelto_transport_connect(argv[1], 10000);
    if (client == nullptr) return 1;
    int status = 0;
    {
        const auto transfer = ITransfer::Connect();
        int out = 0;
        const auto session = transfer->openSession("round trips", "", 1, out);
        const auto bitmap = session->createBitmap(BitmapInfo());
        const auto monitor = pelto_bench::makeMonitor();
        const BitmapInfo info = pelto_bench::fullBitmapInfo();
        if (out != 2) {
            std::fprintf(stderr, "pelto_round_trips: %s serves no benchmark board\n", argv[1]);
            status = 1;
        } else if (idle) {
            bitmap->writeChunk(1, 2, 3, monitor);
            session->createBitmap(info);
            std::printf("ready\n");
            std::fflush(stdout);
            char ignored[64];
            while (::read(STDIN_FILENO, ignored, sizeof(ignored)) > 0) {}
        } else {
            const double nested = medianMilliseconds(calls, [&] { bitmap->writeChunk(1, 2, 3, monitor); });
            const double simple = medianMilliseconds(calls, [&] { session->createBitmap(info); });
            std::printf("%-44s %8.2f ms %5.2f round trips\n", "writeChunk with the nested writeChunkHandled", nested,
                        nested / roundTrip);
            std::printf("%-44s %8.2f ms %5.2f round trips\n", "createBitmap with a full BitmapInfo", simple,
                        simple / roundTrip);
        }
    }
    pelto_transport_disconnect(client);
    if (status == 0 && !idle) std::printf("%-44s %8.2f ms\n", "CPU time of this client", cpuMilliseconds());
    return status;
}
