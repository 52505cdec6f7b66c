/*
 * Counts the calls that reach client, monitor and server objects whose concrete classes are
 * defined here, so callers hold them only through interface pointers. A factory makes the object,
 * calls on it raise its own counter, and callsOf casts the pointer back to the concrete class to
 * read that counter. Separately, atTeardown pushes clean-ups on one process-wide stack that
 * tearDown empties.
 */
#include "fixtures.h"

#include <vrel/iface/pelto/bitmap_info.h>

#include <string>
#include <utility>
#include <vector>

namespace pelto_bench {

using vrel::iface::pelto::IBitmap;
using vrel::iface::pelto::ISession;
using vrel::iface::pelto::IStatusClient;
using vrel::iface::pelto::TransferResult;

// The implementations have external linkage, as a user's classes usually do:
// their type_info names are then compared as strings, not only by address.
class Client : public ITransferClient {
public:
    void chunkWriteCompleted(int) override { ++calls; }
    void bitmapPrepared(std::shared_ptr<IBitmap>) override { ++calls; }
    void transferCompleted(std::shared_ptr<IBitmap>, TransferResult) override { ++calls; }

    // Not atomic, so threads must not call the same object concurrently.
    std::uint64_t calls = 0;
};

// The alignment also rounds the object's size up to a multiple of 64. Deriving from Client lets
// callsOf read its counter through the same cast.
class alignas(64) PaddedClient final : public Client {};

class Monitor final : public IWriteChunkMonitor {
public:
    void writeChunkHandled(bool, int) override { ++calls; }

    std::uint64_t calls = 0;
};

class Server final : public ITransfer {
public:
    static void publish(std::shared_ptr<ITransfer> server) { RegisterServer(std::move(server)); }
    static void withdraw() { UnregisterServer(); }

    // The int& argument is left as the caller set it.
    std::shared_ptr<ISession> openSession(const std::string&, const std::string&, int, int&) override {
        ++calls;
        return nullptr;
    }
    void addStatusListener(const std::string&, std::shared_ptr<IStatusClient>) override { ++calls; }
    void removeStatusListener(std::shared_ptr<IStatusClient>) override { ++calls; }
    void initializeAfterLowPower() override { ++calls; }
    // The version getters leave calls unchanged, so callsOf does not reflect them.
    std::string getFirmwareVersion() override { return {}; }
    std::string getDriverVersion() override { return {}; }
    void resetBoard() override { ++calls; }

    std::uint64_t calls = 0;
};

namespace {

std::vector<void (*)()>& cleanUps() {
    // Built on first use, so atTeardown works even during another file's static initialisation.
    static std::vector<void (*)()> instance;
    return instance;
}

constexpr int kCurveLength = 256;  // one entry per 8-bit level

vrel::iface::pelto::Curve rampCurve(int offset) {
    vrel::iface::pelto::Curve curve;
    // With offset 3 the curve starts at 3, reaches 255 at i = 252, wraps to 0 at i = 253 and ends
    // at 2.
    for (int i = 0; i < kCurveLength; ++i) curve.push_back((i + offset) % 256);
    return curve;
}

}  // namespace

std::shared_ptr<ITransferClient> makeClient() { return std::make_shared<Client>(); }
std::shared_ptr<ITransferClient> makePaddedClient() { return std::make_shared<PaddedClient>(); }
std::shared_ptr<IWriteChunkMonitor> makeMonitor() { return std::make_shared<Monitor>(); }
std::shared_ptr<ITransfer> makeServer() { return std::make_shared<Server>(); }

std::uint64_t callsOf(const std::shared_ptr<ITransferClient>& client) {
    // The pointer must not be null; an object of another class makes the reference cast throw
    // std::bad_cast.
    return dynamic_cast<const Client&>(*client).calls;
}
std::uint64_t callsOf(const std::shared_ptr<IWriteChunkMonitor>& monitor) {
    return dynamic_cast<const Monitor&>(*monitor).calls;
}
std::uint64_t callsOf(const std::shared_ptr<ITransfer>& server) { return dynamic_cast<const Server&>(*server).calls; }

void registerServer(std::shared_ptr<ITransfer> server) { Server::publish(std::move(server)); }
void unregisterServer() { Server::withdraw(); }

void atTeardown(void (*cleanUp)()) { cleanUps().push_back(cleanUp); }

void tearDown() {
    auto& registered = cleanUps();
    while (!registered.empty()) {
        const auto cleanUp = registered.back();
        // Removed before it runs, so a clean-up may register another, which then runs next, and a
        // second tearDown repeats nothing.
        registered.pop_back();
        cleanUp();
    }
}

vrel::iface::pelto::BitmapInfo fullBitmapInfo() {
    using namespace vrel::iface::pelto;
    CmykCurves curves;
    // Different offsets keep the four curves distinct.
    curves.setC(rampCurve(0));
    curves.setM(rampCurve(1));
    curves.setY(rampCurve(2));
    curves.setK(rampCurve(3));
    CalibrationInfo calibration;
    calibration.setTextCmset("text-cmset");
    calibration.setTextHalftone("text-halftone");
    calibration.setNonTextCmset("non-text-cmset");
    calibration.setNonTextHalftone("non-text-halftone");
    calibration.setGraphicsCmset("graphics-cmset");
    calibration.setGraphicsHalftone("graphics-halftone");
    calibration.setJobCurves(curves);
    calibration.setReapplyPreviousJobCurves(true);
    InkLimitInfo inkLimits;
    inkLimits.setInkLimitNonText(280);
    inkLimits.setInkLimitText(300);
    BitmapInfo info;
    info.setCntPixelsPerScanline(4960);
    info.setCntScanlines(7016);
    info.setCalibrationInfo(calibration);
    info.setInkLimitInfo(inkLimits);
    return info;
}

}  // namespace pelto_bench
