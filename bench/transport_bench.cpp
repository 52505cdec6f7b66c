// 8. Across processes: a proxy method through the component, the flat layer and
//    the transport to a board in another process (pelto_bench_peer) and back,
//    beside its floors: the same call made on Cap'n Proto directly, on the
//    transport's threads (transport_floor.h) and bare, one thread per process
//    (bare_capnp.h); the same calls on gRPC where it is built (grpc_floor.h);
//    and the raw one-byte ping-pong. Blocks of calls of each kind in turn,
//    each call timed on its own; the figures are the medians of the calls.
//      transport/write_chunk     writeChunk(1, 2, 3, monitor), with the nested
//                                writeChunkHandled from the board back here
//      transport/create_bitmap   createBitmap(info) with every field of info
//                                present; the bitmaps are kept
//    And what a call of each kind costs every process of the run together:
//    CPU time, context switches and wake-ups per call, over longer blocks of
//    each kind in turn.
//      transport/cost_write_chunk, transport/cost_create_bitmap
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
// 11. Idle: the CPU time and wake-ups of a client and its board while no call
//    is made, with the run's connections open (transport/idle) and for one
//    client process and one board alone (transport/idle_alone).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <pelto/common.h>
#include <pelto/transport.h>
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
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bare_capnp.h"
#include "bitmap_data.h"
#include "fixtures.h"
#include "process.h"
#include "registry.h"
#include "transport_floor.h"
#ifdef PELTO_BENCH_GRPC_PEER
#include "grpc_floor.h"
#endif

namespace pelto_bench {
namespace {

using namespace vrel::iface::pelto;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pelto_bench: %s\n", what);
    std::abort();
}

BitmapData dataOf(const BitmapInfo& info) {
    BitmapData data;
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

// Certificates for the tls: server, in `folder`.
std::string madeCertificates(const transport_test::TemporaryFolder& folder) {
    std::string certificates = folder.path("certificates");
    transport_test::PeerProcess maker("/bin/bash", {PELTO_MAKE_CERTS, "--client", "bench", certificates});
    if (maker.finish(std::chrono::seconds(30)) != 0) fail("tools/make_certs.sh could not make the certificates");
    return certificates;
}

// Ends a peer; one that fails, at the end or before, fails the run, with what
// it wrote.
void finish(transport_test::PeerProcess& peer, const char* name) {
    if (peer.finish() == 0) return;
    for (const std::string& line : peer.lines()) std::fprintf(stderr, "%s: %s\n", name, line.c_str());
    fail("a peer failed");
}

// The peers, a connection to each of their servers, and the objects the pairs call.
struct Stack {
    transport_test::TemporaryFolder folder;
    const std::string certificates = madeCertificates(folder);
    transport_test::PeerProcess peer{
        PELTO_BENCH_PEER,
        {folder.path("full"), folder.path("floor"), folder.path("bare"), folder.path("raw"), certificates}};
    std::string tcpAddress;
    std::string tlsAddress;
    pelto_transport_client_t* client = nullptr;
    std::shared_ptr<ITransfer> transfer;
    std::shared_ptr<ISession> session;
    std::shared_ptr<IBitmap> bitmap;
    std::shared_ptr<IWriteChunkMonitor> monitor = makeMonitor();
    std::unique_ptr<floor::Client> floorClient;
    std::unique_ptr<bare::Client> bareClient;
#ifdef PELTO_BENCH_GRPC_PEER
    transport_test::PeerProcess grpcPeer{PELTO_BENCH_GRPC_PEER, {folder.path("grpc")}};
    std::unique_ptr<grpc_floor::Client> grpcClient;
#endif
    BitmapInfo info = fullBitmapInfo();
    BitmapData data = dataOf(info);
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
        bareClient = std::make_unique<bare::Client>(folder.path("bare"));
#ifdef PELTO_BENCH_GRPC_PEER
        if (grpcPeer.waitFor("ready") != "ready") fail("the gRPC peer did not start");
        grpcClient = std::make_unique<grpc_floor::Client>(folder.path("grpc"), 5000);
#endif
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

    // The processes of the run: this one and its peers.
    std::vector<pid_t> processes() const {
#ifdef PELTO_BENCH_GRPC_PEER
        return {0, peer.pid(), grpcPeer.pid()};
#else
        return {0, peer.pid()};
#endif
    }

    ~Stack() {
        ::close(raw);
#ifdef PELTO_BENCH_GRPC_PEER
        grpcClient.reset();
        finish(grpcPeer, "pelto_bench_grpc_peer");
#endif
        bareClient.reset();
        floorClient.reset();
        kept.clear();
        bitmap.reset();
        session.reset();
        transfer.reset();
        pelto_transport_disconnect(client);
        finish(peer, "pelto_bench_peer");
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

double nanosecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// A kind of call: run(count, times) makes `count` calls one after the other
// and appends the time of each.
using Block = std::function<void(int count, std::vector<double>& times)>;
struct Kind {
    const char* name;  // of its counters
    Block run;
};

// Calls made and timed one by one on this thread.
template <class Call>
Block oneByOne(Call call) {
    return [call](int count, std::vector<double>& times) {
        for (int i = 0; i < count; ++i) {
            const auto start = Clock::now();
            call();
            times.push_back(nanosecondsSince(start));
        }
    };
}

// Each call's kinds: the transport's ("full"), the threaded Cap'n Proto
// floor's ("floor"), the bare Cap'n Proto floor's ("bare", made on its own
// thread a block at a time), gRPC's ("grpc", where built) and the raw
// ping-pong ("raw").
std::vector<Kind> writeChunkKinds(Stack& s) {
    std::vector<Kind> kinds{
        {"full", oneByOne([&s] { s.bitmap->writeChunk(1, 2, 3, s.monitor); })},
        {"floor", oneByOne([&s] { s.floorClient->writeChunk(1, 2, 3); })},
        {"bare",
         [&s](int count, std::vector<double>& times) {
             const std::vector<double> made = s.bareClient->writeChunks(count);
             times.insert(times.end(), made.begin(), made.end());
         }},
    };
#ifdef PELTO_BENCH_GRPC_PEER
    kinds.push_back({"grpc", oneByOne([&s] { s.grpcClient->writeChunk(); })});
#endif
    kinds.push_back({"raw", oneByOne([&s] { s.pingPong(); })});
    return kinds;
}

std::vector<Kind> createBitmapKinds(Stack& s) {
    std::vector<Kind> kinds{
        {"full", oneByOne([&s] {
             auto bitmap = s.session->createBitmap(s.info);
             if (!bitmap) fail("createBitmap gave no bitmap");
             s.kept.push_back(std::move(bitmap));
         })},
        {"floor", oneByOne([&s] { s.floorClient->createBitmap(s.data); })},
        {"bare",
         [&s](int count, std::vector<double>& times) {
             const std::vector<double> made = s.bareClient->createBitmaps(s.data, count);
             times.insert(times.end(), made.begin(), made.end());
         }},
    };
#ifdef PELTO_BENCH_GRPC_PEER
    kinds.push_back({"grpc", oneByOne([&s] { s.grpcClient->createBitmap(s.data); })});
#endif
    kinds.push_back({"raw", oneByOne([&s] { s.pingPong(); })});
    return kinds;
}

void checkCalledBack(const Stack& s) {
    bool called = callsOf(s.monitor) != 0 && s.floorClient->monitorCalls() != 0 && s.bareClient->monitorCalls() != 0;
#ifdef PELTO_BENCH_GRPC_PEER
    called = called && s.grpcClient->handledCalls() != 0;
#endif
    if (!called) fail("a monitor was not called back");
}

// Visits the kinds in an order of their own for each iteration (shuffled,
// the same from run to run), so that each follows each other one about as
// often and a burst of load elsewhere lands on all of them.
class Rotation {
public:
    explicit Rotation(std::size_t kinds) : order_(kinds) { std::iota(order_.begin(), order_.end(), 0); }
    const std::vector<std::size_t>& next() {
        std::shuffle(order_.begin(), order_.end(), random_);
        return order_;
    }

private:
    std::vector<std::size_t> order_;
    std::mt19937 random_{33};
};

double median(std::vector<double> samples) {
    if (samples.empty()) return 0;
    const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return *middle;
}

double percentile99(std::vector<double> samples) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

double over(double part, double whole) { return whole > 0 ? part / whole : 0; }

// In each iteration a block of calls of every kind. The first call of a block
// finds the threads it needs asleep (cold); the others find them at work
// (warm), as calls made one after another do. The counters are, for each kind,
// the median of its warm calls (<kind>_ns), of its cold ones (cold_<kind>_ns)
// and its warm 99th percentile (<kind>_p99_ns), in nanoseconds; and the
// transport's ratios to each floor.
constexpr int kBlock = 16;

void alternate(benchmark::State& state, const std::vector<Kind>& kinds) {
    struct Times {
        std::vector<double> warm;
        std::vector<double> cold;
    };
    std::vector<Times> times(kinds.size());
    Rotation rotation(kinds.size());
    std::vector<double> block;
    for (auto _ : state) {
        for (const std::size_t k : rotation.next()) {
            block.clear();
            kinds[k].run(kBlock, block);
            times[k].cold.push_back(block.front());
            times[k].warm.insert(times[k].warm.end(), block.begin() + 1, block.end());
        }
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const std::string name = kinds[k].name;
        state.counters[name + "_ns"] = median(times[k].warm);
        state.counters["cold_" + name + "_ns"] = median(times[k].cold);
        state.counters[name + "_p99_ns"] = percentile99(times[k].warm);
    }
    const auto counter = [&state](const std::string& name) -> double {
        const auto found = state.counters.find(name);
        return found == state.counters.end() ? 0 : static_cast<double>(found->second);
    };
    const double full = counter("full_ns");
    const double raw = counter("raw_ns");
    state.counters["ratio"] = over(full, counter("floor_ns"));
    state.counters["bare_ratio"] = over(full, counter("bare_ns"));
    if (counter("grpc_ns") > 0) state.counters["grpc_ratio"] = over(full, counter("grpc_ns"));
    state.counters["raw_ratio"] = over(full, raw);
    state.counters["p99_raw_ratio"] = over(counter("full_p99_ns"), raw);
    state.counters["cold_raw_ratio"] = over(counter("cold_full_ns"), counter("cold_raw_ns"));
    state.counters["bare_raw_ratio"] = over(counter("bare_ns"), raw);
}

void writeChunk(benchmark::State& state) {
    Stack& s = stack();
    alternate(state, writeChunkKinds(s));
    checkCalledBack(s);
}

void createBitmap(benchmark::State& state) {
    Stack& s = stack();
    alternate(state, createBitmapKinds(s));
}

// What processes have used so far.
// What processes have used between two readings: CPU time of every thread,
// those that ended in between included; context switches, voluntary and not,
// and the voluntary ones alone, wake-ups (each a sleep that a wake-up ended);
// read and write system calls.
struct Used {
    double cpuNs = 0;
    double switches = 0;
    double wakeups = 0;
    double syscalls = 0;

    Used& operator+=(const Used& other) {
        cpuNs += other.cpuNs;
        switches += other.switches;
        wakeups += other.wakeups;
        syscalls += other.syscalls;
        return *this;
    }
};

// A reading. The kernel counts context switches per thread, and a thread that
// ends takes its count with it, so they are read per thread: a thread that
// ends between two readings counts as far as the first (what it did after it
// is lost, usually its last sleep), one that starts with all it has.
struct Usage {
    struct Switches {
        double all = 0;
        double voluntary = 0;
    };
    double cpuNs = 0;
    double syscalls = 0;
    std::map<std::pair<pid_t, long>, Switches> threads;  // by process and thread

    Used operator-(const Usage& before) const {
        Used used{cpuNs - before.cpuNs, 0, 0, syscalls - before.syscalls};
        for (const auto& [thread, now] : threads) {
            const auto then = before.threads.find(thread);
            const Switches was = then == before.threads.end() ? Switches{} : then->second;
            used.switches += now.all - was.all;
            used.wakeups += now.voluntary - was.voluntary;
        }
        return used;
    }
};

double cpuNanoseconds(pid_t process) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (process != 0 && ::clock_getcpuclockid(process, &clock) != 0) fail("cannot read a peer's CPU clock");
    timespec now{};
    if (::clock_gettime(clock, &now) != 0) fail("cannot read a CPU clock");
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

void addCounts(pid_t process, Usage& usage) {
    const std::string proc = "/proc/" + (process == 0 ? std::string("self") : std::to_string(process));
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(proc + "/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        Usage::Switches& switches = usage.threads[{process, std::stol(it->path().filename().string())}];
        std::ifstream status(it->path() / "status");
        for (std::string line; std::getline(status, line);) {
            const bool voluntary = line.rfind("voluntary_ctxt_switches:", 0) == 0;
            if (voluntary || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                const double count = std::stod(line.substr(line.find(':') + 1));
                switches.all += count;
                if (voluntary) switches.voluntary += count;
            }
        }
    }
    std::ifstream io(proc + "/io");  // the process's, its ended threads' included
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("syscr:", 0) == 0 || line.rfind("syscw:", 0) == 0) usage.syscalls += std::stod(line.substr(6));
    }
}

// The usage of these processes together (0 is this one). Before a measured
// stretch the CPU clocks are read last, after it first, so that the reading
// of /proc stays out of the CPU time measured.
enum class Reading { kBefore, kAfter };
Usage usageOf(const std::vector<pid_t>& processes, Reading reading) {
    Usage usage;
    if (reading == Reading::kAfter) {
        for (const pid_t process : processes) usage.cpuNs += cpuNanoseconds(process);
    }
    for (const pid_t process : processes) addCounts(process, usage);
    if (reading == Reading::kBefore) {
        for (const pid_t process : processes) usage.cpuNs += cpuNanoseconds(process);
    }
    return usage;
}

// In each iteration a longer block of calls of every kind in turn (long enough
// that what one kind's threads do after its block, a spin running out, weighs
// little on the next), and what each block cost every process of the run
// together. The counters are, per call of each kind: its mean time
// (<kind>_us), CPU time (<kind>_cpu_us), context switches (<kind>_switches)
// and wake-ups (<kind>_wakeups); and the transport's CPU time over each
// floor's.
constexpr int kCostBlock = 128;

void cost(benchmark::State& state, const std::vector<Kind>& kinds) {
    Stack& s = stack();
    const std::vector<pid_t> processes = s.processes();
    struct Total {
        double wallNs = 0;
        Used used;
        double calls = 0;
    };
    std::vector<Total> totals(kinds.size());
    Rotation rotation(kinds.size());
    std::vector<double> block;
    for (auto _ : state) {
        for (const std::size_t k : rotation.next()) {
            block.clear();
            const Usage before = usageOf(processes, Reading::kBefore);
            const auto start = Clock::now();
            kinds[k].run(kCostBlock, block);
            totals[k].wallNs += nanosecondsSince(start);
            totals[k].used += usageOf(processes, Reading::kAfter) - before;
            totals[k].calls += kCostBlock;
        }
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        const std::string name = kinds[k].name;
        const Total& total = totals[k];
        state.counters[name + "_us"] = over(total.wallNs, total.calls) / 1000;
        state.counters[name + "_cpu_us"] = over(total.used.cpuNs, total.calls) / 1000;
        state.counters[name + "_switches"] = over(total.used.switches, total.calls);
        state.counters[name + "_wakeups"] = over(total.used.wakeups, total.calls);
    }
    const double fullCpu = state.counters["full_cpu_us"];
    state.counters["cpu_floor_ratio"] = over(fullCpu, state.counters["floor_cpu_us"]);
    state.counters["cpu_bare_ratio"] = over(fullCpu, state.counters["bare_cpu_us"]);
    if (state.counters.count("grpc_cpu_us") != 0) {
        state.counters["cpu_grpc_ratio"] = over(fullCpu, state.counters["grpc_cpu_us"]);
    }
}

void costWriteChunk(benchmark::State& state) {
    Stack& s = stack();
    cost(state, writeChunkKinds(s));
    checkCalledBack(s);
}

void costCreateBitmap(benchmark::State& state) { cost(state, createBitmapKinds(stack())); }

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
    const std::vector<pid_t> processes = s.processes();
    const Usage before = state.thread_index() == 0 ? usageOf(processes, Reading::kBefore) : Usage{};
    std::unique_ptr<ThreadSampler> sampler;
    if (state.thread_index() == 0) sampler = std::make_unique<ThreadSampler>(s.peer.pid());
    for (auto _ : state) writeChunk();
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        sampler->stop(state);
        const double chunks = static_cast<double>(state.iterations()) * state.threads();
        const Used used = usageOf(processes, Reading::kAfter) - before;
        state.counters["cpu_us_per_chunk"] = used.cpuNs / 1000 / chunks;
        state.counters["switches_per_chunk"] = used.switches / chunks;
        state.counters["syscalls_per_chunk"] = used.syscalls / chunks;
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

// 11. Idle: a client and its server, connected, with no call for five seconds
//     (after half a second in which what the last calls left settles): the CPU
//     time each uses (the heartbeats included), the wake-ups of each per
//     second, and the context switches of both.
void idleFor(benchmark::State& state, pid_t client, pid_t server) {
    constexpr auto kIdle = std::chrono::seconds(5);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const Usage clientBefore = usageOf({client}, Reading::kBefore);
        const Usage serverBefore = usageOf({server}, Reading::kBefore);
        std::this_thread::sleep_for(kIdle);
        const Used clientUsed = usageOf({client}, Reading::kAfter) - clientBefore;
        const Used serverUsed = usageOf({server}, Reading::kAfter) - serverBefore;
        const double seconds = std::chrono::duration<double>(kIdle).count();
        state.counters["client_cpu_us"] = clientUsed.cpuNs / 1000;
        state.counters["server_cpu_us"] = serverUsed.cpuNs / 1000;
        state.counters["client_wakeups_per_s"] = clientUsed.wakeups / seconds;
        state.counters["server_wakeups_per_s"] = serverUsed.wakeups / seconds;
        state.counters["switches"] = clientUsed.switches + serverUsed.switches;
    }
}

// With the connections of the run open: this process's (the transport's, the
// floors', and after the TLS benchmarks those over tcp: and tls:) and the peer.
void idle(benchmark::State& state) { idleFor(state, 0, stack().peer.pid()); }

// One client process (pelto_round_trips --idle: connected, a session open,
// one call of each kind made) and one board (pelto_bench_peer --serve) alone,
// with the default options.
void idleAlone(benchmark::State& state) {
    const transport_test::TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    transport_test::PeerProcess board(PELTO_BENCH_PEER, {"--serve", address});
    if (board.waitFor("ready") != "ready") fail("the idle board did not start");
    transport_test::PeerProcess client(PELTO_ROUND_TRIPS, {address, "--idle"});
    if (client.waitFor("ready") != "ready") fail("the idle client did not start");
    idleFor(state, client.pid(), board.pid());
    if (client.finish() != 0 || board.finish() != 0) fail("the idle client or board failed");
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
    add(kTransport, "transport/cost_write_chunk", costWriteChunk, {}, true);
    add(kTransport, "transport/cost_create_bitmap", costCreateBitmap, {}, true);
    add(kTransport, "transport/ways_write_chunk", waysWriteChunk, {}, true);
    add(kTransport, "transport/ways_create_bitmap", waysCreateBitmap, {}, true);
    add(kTransport, "transport/ways_connect", waysConnect, {}, true, 200);
    add(kTransport, "transport/chunks_per_second", chunksPerSecond, {1, 4, 16}, true);
    add(kTransport, "transport/floor_chunks_per_second", floorChunksPerSecond, {1, 4, 16}, true);
    add(kTransport, "transport/memory_per_object", memoryPerObject, {}, true, 1);
    add(kTransport, "transport/idle", idle, {}, true, 1);
    add(kTransport, "transport/idle_alone", idleAlone, {}, true, 1);
    return true;
}();

}  // namespace
}  // namespace pelto_bench
