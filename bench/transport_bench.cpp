// 8. Across processes: a proxy method through the component, the flat layer and
//    the transport to a board in another process (pelto_bench_peer) and back,
//    beside its floor, the same call made on Cap'n Proto directly
//    (transport_floor.h). Each pair alternates one call of each, timed one by
//    one; the figures are the medians of the calls.
//      transport/write_chunk     writeChunk(1, 2, 3, monitor), with the nested
//                                writeChunkHandled from the board back here
//      transport/create_bitmap   createBitmap(info) with every field of info
//                                present; the bitmaps are kept
//    And the same two calls to the same board over the three ways in, in turn:
//    unix:, tcp: on the loopback and tls: on the loopback (mutual TLS, EC
//    P-256 certificates of tools/make_certs.sh), one call of each per
//    iteration; and the time a connect takes over tcp: and over tls:, which
//    differ by the TLS handshake.
//      transport/ways_write_chunk, transport/ways_create_bitmap, transport/ways_connect
// 9. Chunks per second from 1, 4 and 16 threads, through the transport and on
//    the floor, and the CPU time a chunk costs both processes together (their
//    every thread; this process and the peer run one of the two at a time).
// 10. Memory per forwarded object: the heap bytes that holding one of the
//    board's bitmaps costs here (its flat object, the transport's import, Cap'n
//    Proto's), and what serving it costs the board's process, beside what the
//    same bitmap costs the component without the transport.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pelto/common.h>
#include <pelto/transport.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vrel/iface/pelto/conversions.h>
#include <vrel/iface/pelto/transfer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "process.h"
#include "registry.h"
#include "transport_floor.h"

namespace pelto_bench {
namespace {

using namespace vrel::iface::pelto;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pelto_bench: %s\n", what);
    std::abort();
}

floor::BitmapData dataOf(const BitmapInfo& info) {
    floor::BitmapData data;
    data.cntPixelsPerScanline = info.getCntPixelsPerScanline();
    data.cntScanlines = info.getCntScanlines();
    const CalibrationInfo calibration = info.getCalibrationInfo();
    data.strings = {calibration.getTextCmset(),     calibration.getTextHalftone(),
                    calibration.getNonTextCmset(),  calibration.getNonTextHalftone(),
                    calibration.getGraphicsCmset(), calibration.getGraphicsHalftone()};
    const CmykCurves curves = calibration.getJobCurves();
    for (const Curve& curve : {curves.getC(), curves.getM(), curves.getY(), curves.getK()}) {
        data.curves.emplace_back(curve.begin(), curve.end());
    }
    data.reapplyPreviousJobCurves = calibration.getReapplyPreviousJobCurves() ? 1 : 0;
    data.inkLimitNonText = info.getInkLimitInfo().getInkLimitNonText();
    data.inkLimitText = info.getInkLimitInfo().getInkLimitText();
    return data;
}

// The peer, a connection to each of its servers, and the objects the pairs call.
// Certificates for the tls: server, in `folder`.
std::string madeCertificates(const transport_test::TemporaryFolder& folder) {
    const std::string certificates = folder.path("certificates");
    transport_test::PeerProcess maker("/bin/bash", {PELTO_MAKE_CERTS, "--client", "bench", certificates});
    if (maker.finish(std::chrono::seconds(30)) != 0) fail("tools/make_certs.sh could not make the certificates");
    return certificates;
}

struct Stack {
    transport_test::TemporaryFolder folder;
    const std::string certificates = madeCertificates(folder);
    transport_test::PeerProcess peer{PELTO_BENCH_PEER,
                                     {folder.path("full"), folder.path("floor"), folder.path("raw"), certificates}};
    std::string tcpAddress;
    std::string tlsAddress;
    pelto_transport_client_t* client = nullptr;
    std::shared_ptr<ITransfer> transfer;
    std::shared_ptr<ISession> session;
    std::shared_ptr<IBitmap> bitmap;
    std::shared_ptr<IWriteChunkMonitor> monitor = makeMonitor();
    std::unique_ptr<floor::Client> floorClient;
    BitmapInfo info = fullBitmapInfo();
    floor::BitmapData data = dataOf(info);
    std::mutex keptMutex;
    std::vector<std::shared_ptr<IBitmap>> kept;

    Stack() {
        tcpAddress = peer.waitFor("tcp ").substr(4);
        tlsAddress = peer.waitFor("tls ").substr(4);
        if (peer.waitFor("ready") != "ready") fail("the benchmark peer did not start");
        client = pelto_transport_connect(("unix:" + folder.path("full")).c_str(), 5000);
        if (client == nullptr) fail("cannot connect to the benchmark peer");
        transfer = ITransfer::Connect();
        if (transfer->getFirmwareVersion() != "bench") fail("Connect did not give the peer's transfer object");
        int out = 0;
        session = transfer->openSession("bench", "", 1, out);
        bitmap = session->createBitmap(BitmapInfo());
        floorClient = std::make_unique<floor::Client>(folder.path("floor"));
        raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, folder.path("raw").c_str(), sizeof(address.sun_path) - 1);
        if (::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
            fail("cannot connect to the benchmark peer's echo");
        }
    }

    // One byte there and back: the physical floor.
    void pingPong() const {
        char byte = 'p';
        if (::write(raw, &byte, 1) != 1 || ::read(raw, &byte, 1) != 1) fail("the echo failed");
    }
    int raw = -1;

    ~Stack() {
        ::close(raw);
        floorClient.reset();
        kept.clear();
        bitmap.reset();
        session.reset();
        transfer.reset();
        pelto_transport_disconnect(client);
        peer.finish();
    }
};

std::unique_ptr<Stack>& stackHolder() {
    static std::unique_ptr<Stack> instance;
    return instance;
}

Stack& stack() {
    static std::once_flag started;
    std::call_once(started, [] {
        stackHolder() = std::make_unique<Stack>();
        atTeardown([] { stackHolder().reset(); });
    });
    return *stackHolder();
}

double median(std::vector<double>& samples) {
    if (samples.empty()) return 0;
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

// Blocks of calls of each kind in turn, the order rotating: the transport's,
// the Cap'n Proto floor's, and the raw ping-pong's. The first call of a block
// finds the threads it needs asleep (cold); the others find them at work
// (warm), as calls made one after another do. The counters are the medians of
// each in nanoseconds, warm and cold, the transport's warm 99th percentile,
// and the ratios to each floor.
constexpr int kBlock = 16;

template <class Full, class Floor>
void alternate(benchmark::State& state, Full full, Floor floor) {
    Stack& s = stack();
    struct Kind {
        std::vector<double> warm;
        std::vector<double> cold;
    };
    Kind fullTimes;
    Kind floorTimes;
    Kind rawTimes;
    const auto timed = [](auto& call, Kind& times, bool first) {
        const auto start = Clock::now();
        call();
        (first ? times.cold : times.warm)
            .push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    };
    const auto raw = [&s] { s.pingPong(); };
    long call = 0;
    for (auto _ : state) {
        const long block = call / kBlock;
        const bool first = call % kBlock == 0;
        switch ((block / 3 + block) % 3) {
            case 0: timed(full, fullTimes, first); break;
            case 1: timed(floor, floorTimes, first); break;
            default: timed(raw, rawTimes, first); break;
        }
        ++call;
    }
    std::vector<double> sorted = fullTimes.warm;
    std::sort(sorted.begin(), sorted.end());
    const double p99 = sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
    const double fullMedian = median(fullTimes.warm);
    const double floorMedian = median(floorTimes.warm);
    const double rawMedian = median(rawTimes.warm);
    const double coldFull = median(fullTimes.cold);
    const double coldRaw = median(rawTimes.cold);
    state.counters["full_ns"] = fullMedian;
    state.counters["full_p99_ns"] = p99;
    state.counters["floor_ns"] = floorMedian;
    state.counters["raw_ns"] = rawMedian;
    state.counters["cold_full_ns"] = coldFull;
    state.counters["cold_floor_ns"] = median(floorTimes.cold);
    state.counters["cold_raw_ns"] = coldRaw;
    state.counters["ratio"] = floorMedian > 0 ? fullMedian / floorMedian : 0;
    state.counters["raw_ratio"] = rawMedian > 0 ? fullMedian / rawMedian : 0;
    state.counters["p99_raw_ratio"] = rawMedian > 0 ? p99 / rawMedian : 0;
    state.counters["cold_raw_ratio"] = coldRaw > 0 ? coldFull / coldRaw : 0;
}

void writeChunk(benchmark::State& state) {
    Stack& s = stack();
    alternate(
        state, [&] { s.bitmap->writeChunk(1, 2, 3, s.monitor); }, [&] { s.floorClient->writeChunk(1, 2, 3); });
    if (callsOf(s.monitor) == 0 || (state.iterations() > 2 * kBlock && s.floorClient->monitorCalls() == 0)) {
        fail("a monitor was not called back");
    }
}

void createBitmap(benchmark::State& state) {
    Stack& s = stack();
    alternate(
        state,
        [&] {
            auto bitmap = s.session->createBitmap(s.info);
            if (!bitmap) fail("createBitmap gave no bitmap");
            s.kept.push_back(std::move(bitmap));
        },
        [&] { s.floorClient->createBitmap(s.data); });
}

// Context switches (voluntary and not) and read and write system calls so far,
// every thread of this process and of the peer together.
struct Switches {
    double switches = 0;
    double syscalls = 0;
};
Switches switchesOf(const std::string& process) {
    Switches total;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + process + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream status(it->path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                total.switches += std::stod(line.substr(line.find(':') + 1));
            }
        }
    }
    std::ifstream io("/proc/" + process + "/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("syscr:", 0) == 0 || line.rfind("syscw:", 0) == 0) total.syscalls += std::stod(line.substr(6));
    }
    return total;
}
Switches switchesOfBoth(const Stack& s) {
    const Switches here = switchesOf("self");
    const Switches there = switchesOf(std::to_string(s.peer.pid()));
    return {here.switches + there.switches, here.syscalls + there.syscalls};
}

// ---- the ways in ----------------------------------------------------------------

// A client's options for the peer's tls: server, pointing into `certificates`.
struct TlsClient {
    explicit TlsClient(const std::string& folder)
        : certificate(folder + "/bench.pem"), key(folder + "/bench.key"), ca(folder + "/ca.pem") {
        pelto_transport_options_init(&options);
        options.tls_certificate = certificate.c_str();
        options.tls_private_key = key.c_str();
        options.tls_trusted_ca = ca.c_str();
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    std::string certificate;
    std::string key;
    std::string ca;
    pelto_transport_options_t options{};
};

// One connection to the peer's board and the objects its calls are made on.
struct Way {
    Way(const std::string& address, const pelto_transport_options_t* options) {
        client = pelto_transport_connect_with_options(address.c_str(), 5000, options);
        if (client == nullptr) fail("cannot connect to the benchmark peer over tcp: or tls:");
        transfer = ITransfer::Connect();  // this connection's, the most recent
        int out = 0;
        session = transfer->openSession("bench", "", 1, out);
        bitmap = session->createBitmap(BitmapInfo());
    }
    ~Way() {
        kept.clear();
        bitmap.reset();
        session.reset();
        transfer.reset();
        pelto_transport_disconnect(client);
    }
    Way(const Way&) = delete;
    Way& operator=(const Way&) = delete;

    pelto_transport_client_t* client = nullptr;
    std::shared_ptr<ITransfer> transfer;
    std::shared_ptr<ISession> session;
    std::shared_ptr<IBitmap> bitmap;
    std::vector<std::shared_ptr<IBitmap>> kept;
};

// The tcp: and tls: connections, made on first use; unix: is the stack's own.
struct Ways {
    explicit Ways(Stack& s)
        : tlsClient(s.certificates), tcp(s.tcpAddress, nullptr), tls(s.tlsAddress, &tlsClient.options) {}

    TlsClient tlsClient;
    Way tcp;
    Way tls;
};

Ways& ways() {
    static std::unique_ptr<Ways> instance;
    static std::once_flag made;
    std::call_once(made, [] {
        instance = std::make_unique<Ways>(stack());
        atTeardown([] { instance.reset(); });
    });
    return *instance;
}

// One call of each way per iteration, the first of them in turn; the
// counters are the medians of each in nanoseconds, and TLS's over TCP's.
template <class Call>
void threeWays(benchmark::State& state, Call call) {
    Stack& s = stack();
    Ways& w = ways();
    struct Timed {
        std::function<void()> run;
        std::vector<double> times;
    };
    std::array<Timed, 3> timed{Timed{[&] { call(s.session, s.bitmap, s.kept); }, {}},
                               Timed{[&] { call(w.tcp.session, w.tcp.bitmap, w.tcp.kept); }, {}},
                               Timed{[&] { call(w.tls.session, w.tls.bitmap, w.tls.kept); }, {}}};
    std::size_t first = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < timed.size(); ++i) {
            Timed& way = timed[(first + i) % timed.size()];
            const auto start = Clock::now();
            way.run();
            way.times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        }
        first = (first + 1) % timed.size();
    }
    const double unixNs = median(timed[0].times);
    const double tcpNs = median(timed[1].times);
    const double tlsNs = median(timed[2].times);
    state.counters["unix_ns"] = unixNs;
    state.counters["tcp_ns"] = tcpNs;
    state.counters["tls_ns"] = tlsNs;
    state.counters["tls_over_tcp"] = tcpNs > 0 ? tlsNs / tcpNs : 0;
}

void waysWriteChunk(benchmark::State& state) {
    const auto monitor = makeMonitor();
    threeWays(state, [&](auto&, auto& bitmap, auto&) { bitmap->writeChunk(1, 2, 3, monitor); });
    if (callsOf(monitor) == 0) fail("a monitor was not called back");
}

void waysCreateBitmap(benchmark::State& state) {
    const BitmapInfo info = fullBitmapInfo();
    threeWays(state, [&](auto& session, auto&, auto& kept) {
        auto bitmap = session->createBitmap(info);
        if (!bitmap) fail("createBitmap gave no bitmap");
        kept.push_back(std::move(bitmap));
    });
}

// A connect over tcp: and one over tls: in turn, each until the board's
// transfer object has come; the disconnects are not timed.
void waysConnect(benchmark::State& state) {
    Stack& s = stack();
    const TlsClient tlsClient(s.certificates);
    std::vector<double> tcpTimes;
    std::vector<double> tlsTimes;
    const auto connect = [](const std::string& address, const pelto_transport_options_t* options,
                            std::vector<double>& times) {
        const auto start = Clock::now();
        pelto_transport_client_t* const client = pelto_transport_connect_with_options(address.c_str(), 5000, options);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (client == nullptr) fail("cannot connect to the benchmark peer");
        pelto_transport_disconnect(client);
    };
    bool tcpFirst = true;
    for (auto _ : state) {
        if (tcpFirst) connect(s.tcpAddress, nullptr, tcpTimes);
        connect(s.tlsAddress, &tlsClient.options, tlsTimes);
        if (!tcpFirst) connect(s.tcpAddress, nullptr, tcpTimes);
        tcpFirst = !tcpFirst;
    }
    const double tcpUs = median(tcpTimes);
    const double tlsUs = median(tlsTimes);
    state.counters["tcp_connect_us"] = tcpUs;
    state.counters["tls_connect_us"] = tlsUs;
    state.counters["tls_handshake_us"] = tlsUs - tcpUs;
}

// CPU seconds used so far by every thread of this process and of the peer.
double cpuSeconds(const Stack& s) {
    rusage own{};
    ::getrusage(RUSAGE_SELF, &own);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    double total = seconds(own.ru_utime) + seconds(own.ru_stime);
    std::ifstream stat("/proc/" + std::to_string(s.peer.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the command name
    std::string field;
    long ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stol(field);  // utime, stime
    }
    return total + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long threadsOf(const std::string& process) {
    long threads = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + process + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++threads;
    }
    return threads;
}

// The most threads each process had while the first thread ran its calls.
class ThreadSampler {
public:
    explicit ThreadSampler(pid_t peer)
        : sampler_([this, peer] {
              while (!done_) {
                  here_ = std::max(here_.load(), threadsOf("self"));
                  there_ = std::max(there_.load(), threadsOf(std::to_string(peer)));
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    void stop(benchmark::State& state) {
        done_ = true;
        sampler_.join();
        state.counters["client_threads"] = static_cast<double>(here_);
        state.counters["server_threads"] = static_cast<double>(there_);
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<long> here_{0};
    std::atomic<long> there_{0};
    std::thread sampler_;
};

template <class WriteChunk>
void chunks(benchmark::State& state, WriteChunk writeChunk) {
    Stack& s = stack();
    const double before = state.thread_index() == 0 ? cpuSeconds(s) : 0;
    const Switches switchesBefore = state.thread_index() == 0 ? switchesOfBoth(s) : Switches{};
    std::unique_ptr<ThreadSampler> sampler;
    if (state.thread_index() == 0) sampler = std::make_unique<ThreadSampler>(s.peer.pid());
    for (auto _ : state) writeChunk();
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        sampler->stop(state);
        const double chunks = static_cast<double>(state.iterations()) * state.threads();
        state.counters["cpu_us_per_chunk"] = (cpuSeconds(s) - before) * 1e6 / chunks;
        const Switches after = switchesOfBoth(s);
        state.counters["switches_per_chunk"] = (after.switches - switchesBefore.switches) / chunks;
        state.counters["syscalls_per_chunk"] = (after.syscalls - switchesBefore.syscalls) / chunks;
    }
}

void chunksPerSecond(benchmark::State& state) {
    Stack& s = stack();
    int out = 0;
    const auto session = s.transfer->openSession("bench", "", 1, out);
    const auto bitmap = session->createBitmap(BitmapInfo());
    const auto monitor = makeMonitor();
    chunks(state, [&] { bitmap->writeChunk(1, 2, 3, monitor); });
}

void floorChunksPerSecond(benchmark::State& state) {
    Stack& s = stack();
    chunks(state, [&] { s.floorClient->writeChunk(1, 2, 3); });
}

// CPU time so far of every thread of a process, in nanoseconds, to the
// scheduler's precision.
double cpuNanoseconds(const std::string& process) {
    double total = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + process + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream schedstat(it->path() / "schedstat");
        double ran = 0;
        if (schedstat >> ran) total += ran;
    }
    return total;
}

// 11. An idle connection: a client and its server, connected, with no call
//     for five seconds: the CPU each uses (the heartbeat included), and the
//     context switches of both.
void idle(benchmark::State& state) {
    Stack& s = stack();
    const std::string peer = std::to_string(s.peer.pid());
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // what the last calls left has settled
        const double hereBefore = cpuNanoseconds("self");
        const double thereBefore = cpuNanoseconds(peer);
        const Switches switchesBefore = switchesOfBoth(s);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        state.counters["client_cpu_us"] = (cpuNanoseconds("self") - hereBefore) / 1000;
        state.counters["server_cpu_us"] = (cpuNanoseconds(peer) - thereBefore) / 1000;
        state.counters["switches"] = switchesOfBoth(s).switches - switchesBefore.switches;
    }
}

// ---- memory --------------------------------------------------------------------

constexpr int kObjects = 2000;

class PlainBitmap final : public IBitmap {
public:
    void writeChunk(int, int, int, std::shared_ptr<IWriteChunkMonitor>) override {}
    void close() override {}
    void prepareForTransfer(const TransferInfo&) override {}
    void abort() override {}
};

long heapInUse() { return static_cast<long>(mallinfo2().uordblks); }
long peerHeapInUse(Stack& s) { return std::stol(s.transfer->getDriverVersion()); }

void settle() {
    if (pelto_transport_settle(10000) != 1) fail("the releases did not settle");
}

void memoryPerObject(benchmark::State& state) {
    Stack& s = stack();
    pelto_transfer_t* const transfer = pelto_transport_client_transfer(s.client);
    pelto__int_t out = 0;
    pelto_session_t* const session = pelto_transfer_open_session(transfer, nullptr, nullptr, 1, &out);
    pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
    std::vector<pelto_bitmap_t*> handles;
    handles.reserve(kObjects);
    double forwarded = 0;
    double served = 0;
    double inProcess = 0;
    for (auto _ : state) {
        settle();
        const long here = heapInUse();
        const long there = peerHeapInUse(s);
        for (int i = 0; i < kObjects; ++i) handles.push_back(pelto_session_create_bitmap(session, info));
        settle();
        forwarded = static_cast<double>(heapInUse() - here) / kObjects;
        served = static_cast<double>(peerHeapInUse(s) - there) / kObjects;
        for (pelto_bitmap_t* handle : handles) pelto_bitmap__remove_ref(handle);
        handles.clear();
        settle();

        // The same bitmaps, each with its flat object, without the transport.
        std::vector<std::shared_ptr<IBitmap>> bitmaps(kObjects);
        const long before = heapInUse();
        for (auto& bitmap : bitmaps) {
            bitmap = std::make_shared<PlainBitmap>();
            handles.push_back(ConvertBitmapPtr_TO_pelto_bitmap_h(bitmap));
        }
        inProcess = static_cast<double>(heapInUse() - before) / kObjects;
        for (pelto_bitmap_t* handle : handles) pelto_bitmap__remove_ref(handle);
        handles.clear();
    }
    state.counters["forwarded_bytes"] = forwarded;
    state.counters["served_bytes"] = served;
    state.counters["in_process_bytes"] = inProcess;
    pelto_bitmap_info__remove_ref(info);
    pelto_session__remove_ref(session);
    pelto_transfer__remove_ref(transfer);
}

const bool registered = [] {
    add(kTransport, "transport/write_chunk", writeChunk, {}, true);
    add(kTransport, "transport/create_bitmap", createBitmap, {}, true);
    add(kTransport, "transport/ways_write_chunk", waysWriteChunk, {}, true);
    add(kTransport, "transport/ways_create_bitmap", waysCreateBitmap, {}, true);
    add(kTransport, "transport/ways_connect", waysConnect, {}, true, 200);
    add(kTransport, "transport/chunks_per_second", chunksPerSecond, {1, 4, 16}, true);
    add(kTransport, "transport/floor_chunks_per_second", floorChunksPerSecond, {1, 4, 16}, true);
    add(kTransport, "transport/memory_per_object", memoryPerObject, {}, true, 1);
    add(kTransport, "transport/idle", idle, {}, true, 1);
    return true;
}();

}  // namespace
}  // namespace pelto_bench
