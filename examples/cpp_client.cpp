// The C++ client: connects, listens to the board's status, opens a session,
// sends the job's bitmaps chunk by chunk and waits for each transfer. It knows
// the server only through the public headers.
//
// ITransfer::Connect always gives a proxy, so the calls on the transfer object
// cross the flat layer. Everything the board hands back is another matter: in
// one process a handle built by the component converts back to the very
// implementation, so the session and the bitmaps arrive as the board's own C++
// objects, and the client's listener, transfer client and monitors reach the
// board as themselves. From openSession on, the calls are plain C++ calls.
#include "cpp_client.h"

#include <vrel/iface/pelto/pelto_tostring.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace example {

using namespace vrel::iface::pelto;

namespace {

constexpr const char* kJobName = "brochure-a4";

// Prints the steps when verbose, and counts (and always prints) failures.
class Account {
public:
    Account(bool verbose, job_report& report) : verbose_(verbose), report_(report) {}

    void say(const std::string& line) const {
        if (verbose_) std::cout << "  C++ client  " << line << '\n';
    }

    // False and a failure when the step did not happen as expected.
    bool expect(bool ok, const std::string& what) const {
        if (!ok) {
            ++report_.failures;
            std::cout << std::flush;
            std::cerr << "C++ client: FAILED: " << what << '\n';
        }
        return ok;
    }

private:
    bool verbose_;
    job_report& report_;
};

class StatusListener final : public IStatusClient {
public:
    StatusListener(const Account& account, job_report& report) : account_(account), report_(report) {}

    void connected() override {
        ++report_.connected;
        account_.say("  heard connected()");
    }
    void disconnected() override {
        ++report_.disconnected;
        account_.say("  heard disconnected()");
    }

private:
    const Account& account_;
    job_report& report_;
};

// What one chunk's monitor heard.
class ChunkMonitor final : public IWriteChunkMonitor {
public:
    void writeChunkHandled(bool accepted, int scanlinesStored) override {
        ++calls;
        this->accepted = accepted;
        this->scanlinesStored = scanlinesStored;
    }

    int calls = 0;
    bool accepted = false;
    int scanlinesStored = 0;
};

// Hears the session's notices. transferCompleted comes from the board's worker
// thread, hence the lock and the condition variable.
class TransferListener final : public ITransferClient {
public:
    void chunkWriteCompleted(int chunkIndex) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++chunkNotices_;
        lastChunk_ = chunkIndex;
    }

    void bitmapPrepared(std::shared_ptr<IBitmap> bitmap) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        prepared_ = std::move(bitmap);
    }

    void transferCompleted(std::shared_ptr<IBitmap> bitmap, TransferResult result) override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            completed_ = std::move(bitmap);
            result_ = result;
            ++transfers_;
        }
        done_.notify_all();
    }

    // The chunk notices so far and the last chunk index told.
    std::pair<int, int> chunkNotices() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return {chunkNotices_, lastChunk_};
    }

    std::shared_ptr<IBitmap> takePrepared() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::move(prepared_);
    }

    // Waits until `count` transfers have completed in all; false on timeout.
    // Gives the last completed bitmap and its result.
    bool waitForTransfers(int count, std::shared_ptr<IBitmap>& bitmap, TransferResult& result) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!done_.wait_for(lock, std::chrono::seconds(JOB_TIMEOUT_SECONDS),
                            [&] { return transfers_ >= count; })) {
            return false;
        }
        bitmap = std::move(completed_);
        result = result_;
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    int chunkNotices_ = 0;
    int lastChunk_ = -1;
    std::shared_ptr<IBitmap> prepared_;
    std::shared_ptr<IBitmap> completed_;
    TransferResult result_ = TRANSFERRESULT_OK;
    int transfers_ = 0;
};

Curve curve(std::initializer_list<int> points) { return Curve(points); }

// The job's bitmaps, as job.h describes them.
BitmapInfo makeBitmapInfo(int scanlines) {
    CmykCurves curves;
    curves.setC(curve(JOB_CURVE_C));
    curves.setM(curve(JOB_CURVE_M));
    curves.setY(curve(JOB_CURVE_Y));
    curves.setK(curve(JOB_CURVE_K));

    CalibrationInfo calibration;
    calibration.setTextCmset(JOB_TEXT_CMSET);
    calibration.setTextHalftone(JOB_TEXT_HALFTONE);
    calibration.setNonTextCmset(JOB_NON_TEXT_CMSET);
    calibration.setNonTextHalftone(JOB_NON_TEXT_HALFTONE);
    calibration.setGraphicsCmset(JOB_GRAPHICS_CMSET);
    calibration.setGraphicsHalftone(JOB_GRAPHICS_HALFTONE);
    calibration.setJobCurves(curves);
    calibration.setReapplyPreviousJobCurves(false);

    InkLimitInfo inkLimits;
    inkLimits.setInkLimitNonText(JOB_INK_LIMIT_NON_TEXT);
    inkLimits.setInkLimitText(JOB_INK_LIMIT_TEXT);

    BitmapInfo info;
    info.setCntPixelsPerScanline(JOB_PIXELS_PER_SCANLINE);
    info.setCntScanlines(scanlines);
    info.setCalibrationInfo(calibration);
    info.setInkLimitInfo(inkLimits);
    return info;
}

TransferInfo makeTransferInfo(int scanlines) {
    Coordinates window;
    window.setLeft(JOB_CLIP_MARGIN);
    window.setTop(0);
    window.setRight(JOB_PIXELS_PER_SCANLINE - JOB_CLIP_MARGIN);
    window.setBottom(scanlines);

    Coordinates padding;
    padding.setLeft(JOB_PADDING);
    padding.setTop(JOB_PADDING);
    padding.setRight(JOB_PADDING);
    padding.setBottom(JOB_PADDING);

    TransferInfo info;
    info.setClippingWindow(window);
    info.setPadding(padding);
    info.setRotate180(false);
    info.setIs1200Dpi(false);
    info.setIsColor(true);
    return info;
}

std::string quoted(const std::string& text) { return '"' + ToString(text) + '"'; }

// Writes one chunk with a monitor of its own and checks what came back: the
// board answers before writeChunk returns.
void writeChunk(const Account& account, job_report& report, IBitmap& bitmap, TransferListener& listener,
                int chunkIndex, int firstScanline, int scanlineCount, bool expectAccepted) {
    const auto monitor = std::make_shared<ChunkMonitor>();
    const int noticesBefore = listener.chunkNotices().first;
    bitmap.writeChunk(chunkIndex, firstScanline, scanlineCount, monitor);
    ++report.chunks_sent;
    report.chunks_handled += monitor->calls;
    if (monitor->accepted) ++report.chunks_accepted;
    const auto [notices, lastChunk] = listener.chunkNotices();
    report.chunk_notices += notices - noticesBefore;

    std::string line = "  writeChunk(" + ToString(chunkIndex) + ", " + ToString(firstScanline) + ", " +
                       ToString(scanlineCount) + ", monitor) -> writeChunkHandled(" + ToString(monitor->accepted) +
                       ", " + ToString(monitor->scanlinesStored) + ")";
    if (notices > noticesBefore) line += ", chunkWriteCompleted(" + ToString(lastChunk) + ")";
    account.say(line);

    const std::string chunk = "chunk " + ToString(chunkIndex);
    account.expect(monitor->calls == 1, chunk + ": its monitor was told once");
    if (expectAccepted) {
        account.expect(monitor->accepted && monitor->scanlinesStored == firstScanline + scanlineCount,
                       chunk + ": accepted with every scanline up to it stored");
        account.expect(notices == noticesBefore + 1 && lastChunk == chunkIndex,
                       chunk + ": chunkWriteCompleted named it");
    } else {
        account.expect(!monitor->accepted && monitor->scanlinesStored == firstScanline,
                       chunk + ": refused, nothing more stored");
        account.expect(notices == noticesBefore, chunk + ": no chunkWriteCompleted for a refused chunk");
    }
}

}  // namespace

job_report runCppClient(const job_options& options) {
    job_report report{};
    const Account account(options.verbose != 0, report);
    const int scanlines = options.chunks * JOB_SCANLINES_PER_CHUNK;

    const std::shared_ptr<ITransfer> transfer = ITransfer::Connect();
    account.say("Connect() -> " + ToString(transfer) + " (a proxy: these calls cross the flat layer)");

    const std::string firmware = transfer->getFirmwareVersion();
    const std::string driver = transfer->getDriverVersion();
    std::snprintf(report.firmware_version, sizeof report.firmware_version, "%s", firmware.c_str());
    std::snprintf(report.driver_version, sizeof report.driver_version, "%s", driver.c_str());
    account.say("getFirmwareVersion() -> " + quoted(firmware) + ", getDriverVersion() -> " + quoted(driver));

    const auto status = std::make_shared<StatusListener>(account, report);
    account.say("addStatusListener(" + quoted(kCppClientName) + ", " +
                ToString<std::shared_ptr<IStatusClient>>(status) + ")");
    transfer->addStatusListener(kCppClientName, status);
    account.say("resetBoard()");
    transfer->resetBoard();

    int sessionNumber = 0;
    const std::shared_ptr<ISession> session =
        transfer->openSession(kCppClientName, kJobName, JOB_PRIORITY, sessionNumber);
    report.session_number = sessionNumber;
    account.say("openSession(" + quoted(kCppClientName) + ", " + quoted(kJobName) + ", " + ToString(JOB_PRIORITY) +
                ", out) -> " + ToString(session) + ", out = " + ToString(sessionNumber));
    account.say("  the session is the board's own object, not a proxy: from here on the calls are direct");

    if (account.expect(session != nullptr && sessionNumber > 0, "openSession gave a session and its number")) {
        const auto listener = std::make_shared<TransferListener>();
        account.say("subscribe(" + ToString<std::shared_ptr<ITransferClient>>(listener) + ")");
        session->subscribe(listener);

        const BitmapInfo info = makeBitmapInfo(scanlines);
        const TransferInfo transferInfo = makeTransferInfo(scanlines);
        for (int b = 0; b < options.bitmaps; ++b) {
            const std::shared_ptr<IBitmap> bitmap = session->createBitmap(info);
            account.say("createBitmap(" + (b == 0 ? ToString(info) : "the same BitmapInfo") + ") -> " +
                        ToString(bitmap));
            if (!account.expect(bitmap != nullptr, "createBitmap gave a bitmap")) break;
            ++report.bitmaps_created;

            for (int chunk = 0; chunk < options.chunks; ++chunk) {
                writeChunk(account, report, *bitmap, *listener, chunk, chunk * JOB_SCANLINES_PER_CHUNK,
                           JOB_SCANLINES_PER_CHUNK, true);
            }
            if (b == 0) {
                // Once, a chunk past the bitmap's last scanline, to show a refusal.
                account.say("  one chunk more, past the last scanline:");
                writeChunk(account, report, *bitmap, *listener, options.chunks, scanlines, JOB_SCANLINES_PER_CHUNK,
                           false);
                ++report.chunks_out_of_range;
            }

            bitmap->prepareForTransfer(transferInfo);
            const std::shared_ptr<IBitmap> prepared = listener->takePrepared();
            account.say("  prepareForTransfer(" + (b == 0 ? ToString(transferInfo) : "the same TransferInfo") +
                        ") -> bitmapPrepared(" + ToString(prepared) + ")");
            if (account.expect(prepared == bitmap, "bitmapPrepared named the bitmap")) ++report.bitmaps_prepared;

            std::shared_ptr<IBitmap> completed;
            TransferResult result = TRANSFERRESULT_OK;
            if (!account.expect(listener->waitForTransfers(b + 1, completed, result),
                                "transferCompleted within " + ToString(JOB_TIMEOUT_SECONDS) + " s")) {
                break;
            }
            account.say("  heard transferCompleted(" + ToString(completed) + ", " + ToString(result) +
                        ") from the board's worker thread");
            if (account.expect(completed == bitmap, "transferCompleted named the bitmap")) {
                ++report.transfers_completed;
                if (account.expect(result == TRANSFERRESULT_OK, "the transfer succeeded")) ++report.transfers_ok;
            }
            bitmap->close();
            account.say("  close()");
            if (options.progress != nullptr) options.progress(options.progress_context, b + 1);
        }

        account.say("close() the session");
        session->close();
    }

    account.say("removeStatusListener(" + ToString<std::shared_ptr<IStatusClient>>(status) + ")");
    transfer->removeStatusListener(status);
    return report;
}

}  // namespace example
