// The C++ client: wakes the board, listens to its status, opens a session,
// sends the job's bitmaps chunk by chunk and waits for each transfer; a
// transfer that fails with TRANSFERRESULT_FAILED_RESET_REQUIRED makes it reset
// the board and send the bitmap again. It knows the server only through the
// public headers. If the board goes away mid-job, the client says so once and
// stops: it calls the board no more and gives back what it holds. Given a way
// to reconnect (--reconnect), it lets go of the lost board's objects, waits
// for a new board, and goes on there: it wakes it, adds its status listener
// again, opens a new session and sends the lines of the job it had not
// finished, a line cut short again from its first chunk.
//
// Across processes every object the board hands out arrives as a proxy, and
// the client's own listener, transfer client and monitors reach the board as
// proxies there. In one process the flat handles the component built convert
// back to the very implementations: only the transfer object is a proxy, and
// from openSession on the calls are plain C++ calls.
//
// Lines of the account are built only when they are printed.
#include "cpp_client.h"

#include <vrel/iface/pelto/pelto_tostring.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "output.h"

namespace example {

using namespace vrel::iface::pelto;

namespace {

constexpr const char* kJobName = "brochure-a4";
constexpr std::chrono::milliseconds kLostBoardPoll{20};

// Prints the steps when verbose, and counts (and always prints) failures.
class Account {
public:
    Account(const job_options& options, job_report& report)
        : output_(options.line_prefix), verbose_(options.verbose != 0), report_(report) {}

    template <class Line>
    void say(Line line) const {
        if (verbose_) output_.line(line());
    }

    // False and a failure when the step did not happen as expected.
    template <class What>
    bool expect(bool ok, What what) const {
        if (!ok) {
            ++report_.failures;
            output_.failure(what());
        }
        return ok;
    }

    const Output& output() const { return output_; }
    bool verbose() const { return verbose_; }

private:
    Output output_;
    bool verbose_;
    job_report& report_;
};

// Told from the board's threads at any time, also of other clients' resets.
class StatusListener final : public IStatusClient {
public:
    explicit StatusListener(const Account& account) : output_(account.output()), verbose_(account.verbose()) {}

    void connected() override { heard(connected_, "  heard connected()"); }
    void disconnected() override { heard(disconnected_, "  heard disconnected()"); }

    std::atomic<long> connected_{0};
    std::atomic<long> disconnected_{0};

private:
    void heard(std::atomic<long>& count, const char* line) {
        count.fetch_add(1, std::memory_order_relaxed);
        if (verbose_) output_.line(line);
    }

    const Output output_;  // a copy: it may be told while the client's account goes
    const bool verbose_;
};

// What one chunk's monitor heard; the board answers before writeChunk returns.
class ChunkMonitor final : public IWriteChunkMonitor {
public:
    void writeChunkHandled(bool chunkAccepted, int storedScanlines) override {
        ++calls;
        accepted = chunkAccepted;
        scanlinesStored = storedScanlines;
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
        ++preparedNotices_;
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
    std::pair<long, int> chunkNotices() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return {chunkNotices_, lastChunk_};
    }

    std::shared_ptr<IBitmap> takePrepared() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::move(prepared_);
    }

    long transfers() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return transfers_;
    }

    // Lets go of the bitmaps it was told of: those of a lost board.
    void forgetBitmaps() {
        std::shared_ptr<IBitmap> prepared;
        std::shared_ptr<IBitmap> completed;
        const std::lock_guard<std::mutex> lock(mutex_);
        prepared = std::move(prepared_);
        completed = std::move(completed_);
    }

    // Waits until `count` transfers have completed in all; false on timeout,
    // or as soon as `gone()` says the board has gone. Gives the last completed
    // bitmap and its result.
    template <class Gone>
    bool waitForTransfers(long count, std::shared_ptr<IBitmap>& bitmap, TransferResult& result, Gone gone) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(JOB_TIMEOUT_SECONDS);
        std::unique_lock<std::mutex> lock(mutex_);
        while (transfers_ < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            // Nobody tells of a lost board: it is looked for every few milliseconds.
            done_.wait_for(lock, kLostBoardPoll, [&] { return transfers_ >= count; });
            if (transfers_ < count && gone()) return false;
        }
        bitmap = std::move(completed_);
        result = result_;
        return true;
    }

    // Every notice heard, into the report.
    void count(job_report& report) const {
        const std::lock_guard<std::mutex> lock(mutex_);
        report.calls[JOB_CALL_transfer_client__chunk_write_completed] = chunkNotices_;
        report.calls[JOB_CALL_transfer_client__bitmap_prepared] = preparedNotices_;
        report.calls[JOB_CALL_transfer_client__transfer_completed] = transfers_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    long chunkNotices_ = 0;
    int lastChunk_ = -1;
    long preparedNotices_ = 0;
    std::shared_ptr<IBitmap> prepared_;
    std::shared_ptr<IBitmap> completed_;
    TransferResult result_ = TRANSFERRESULT_OK;
    long transfers_ = 0;
};

Curve curve(std::initializer_list<int> points) { return {points}; }

// A bitmap of the job, as job.h describes it.
BitmapInfo makeBitmapInfo(const job_bitmap& bitmap) {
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
    info.setCntPixelsPerScanline(bitmap.pixels_per_scanline);
    info.setCntScanlines(bitmap.scanlines);
    info.setCalibrationInfo(calibration);
    info.setInkLimitInfo(inkLimits);
    return info;
}

TransferInfo makeTransferInfo(const job_bitmap& bitmap) {
    const int margin = job_clip_margin(&bitmap);
    Coordinates window;
    window.setLeft(margin);
    window.setTop(0);
    window.setRight(bitmap.pixels_per_scanline - margin);
    window.setBottom(bitmap.scanlines);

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

std::string quoted(const std::string& text) { return '"' + text + '"'; }
std::string sizeText(const job_bitmap& bitmap) {
    return ToString(bitmap.pixels_per_scanline) + " x " + ToString(bitmap.scanlines);
}

class Client {
public:
    Client(const job_options& options, job_report& report)
        : options_(options),
          report_(report),
          account_(options, report),
          finished_(static_cast<std::size_t>(std::max(options.job.count, 0)), 0) {}

    void run();

private:
    // What it did on one board.
    struct BoardRun {
        int session = 0;   // the number of its session, 0 for none
        int finished = 0;  // lines of the job finished there
    };

    void call(job_call called) { ++report_.calls[called]; }
    // Whether the board has gone: found by the first step that finds it so,
    // before it checks what the call gave. Without a way to reconnect that
    // step says so, as a failure, and the job stops.
    bool lost();
    // On the board Connect reaches: wakes it, adds the status listener, runs
    // the lines not yet finished in a session, and removes the listener.
    void runOnBoard();
    // The lines not yet finished in the open session, then the session's end.
    void runSession();
    // After a loss: lets go of the lost board's objects and waits for a new
    // board; true once connected to one.
    bool carryOn();
    // Sends one bitmap of the job's line: its result, or empty when it was
    // aborted, a step failed or the board has gone.
    std::optional<TransferResult> send(const job_bitmap& line);
    // False when the board has gone.
    bool writeChunk(IBitmap& bitmap, const job_bitmap& line, int chunk);
    // What the client's own objects heard so far, into the report.
    void countHeard();
    // At the end of a job that went over more than one board: every line
    // finished exactly once, and on which boards.
    void accountForBoards();

    const job_options& options_;
    job_report& report_;
    const Account account_;
    std::shared_ptr<ITransfer> transfer_;
    std::shared_ptr<StatusListener> status_;
    std::shared_ptr<ISession> session_;
    std::shared_ptr<TransferListener> listener_;
    bool midJobTold_ = false;
    bool boardLost_ = false;        // the board at hand
    int nextLine_ = 0;              // the lines before it are finished
    int bitmapsOfLine_ = 0;         // created for the line at hand
    std::vector<int> finished_;     // per line of the job, how often it was finished
    std::vector<BoardRun> boards_;  // one per board, the one at hand last
};

bool Client::lost() {
    if (boardLost_) return true;
    if (options_.board_reachable == nullptr || options_.board_reachable(options_.context) != 0) return false;
    boardLost_ = true;
    if (options_.reconnect == nullptr) {
        report_.lost_board = 1;
        account_.expect(false, [&] {
            return "lost the board with " + std::to_string(report_.bitmaps) + " bitmap(s) created: the job stops here";
        });
    }
    return true;
}

void Client::run() {
    status_ = std::make_shared<StatusListener>(account_);
    listener_ = std::make_shared<TransferListener>();
    do {
        runOnBoard();
    } while (boardLost_ && carryOn());
    countHeard();
    if (report_.reconnects > 0) accountForBoards();
    listener_.reset();
    status_.reset();
    if (options_.let_go != nullptr) options_.let_go(options_.context);
}

void Client::runOnBoard() {
    const bool first = boards_.empty();
    boards_.emplace_back();
    transfer_ = ITransfer::Connect();
    account_.say([first] {
        return std::string("Connect() -> a proxy of the ") + (first ? "" : "new ") + "board's transfer object";
    });

    account_.say([] { return "initializeAfterLowPower(): the board takes no session in low power"; });
    call(JOB_CALL_transfer__initialize_after_low_power);
    transfer_->initializeAfterLowPower();

    if (first) {
        call(JOB_CALL_transfer__get_firmware_version);
        const std::string firmware = transfer_->getFirmwareVersion();
        call(JOB_CALL_transfer__get_driver_version);
        const std::string driver = transfer_->getDriverVersion();
        if (!lost()) {
            account_.say([&] {
                return "getFirmwareVersion() -> " + quoted(firmware) + ", getDriverVersion() -> " + quoted(driver);
            });
            account_.expect(firmware == JOB_FIRMWARE_VERSION && driver == JOB_DRIVER_VERSION,
                            [] { return "the board's versions"; });
        }
    }

    if (!lost()) {
        account_.say([] { return "addStatusListener(" + quoted(kCppClientName) + ", status listener)"; });
        call(JOB_CALL_transfer__add_status_listener);
        transfer_->addStatusListener(kCppClientName, status_);
        runSession();
    }
    if (!lost()) {
        account_.say([] { return "removeStatusListener(status listener)"; });
        call(JOB_CALL_transfer__remove_status_listener);
        transfer_->removeStatusListener(status_);
    }
    transfer_.reset();
}

void Client::runSession() {
    int sessionNumber = 0;
    call(JOB_CALL_transfer__open_session);
    session_ = transfer_->openSession(kCppClientName, kJobName, JOB_PRIORITY, sessionNumber);
    report_.session_number = sessionNumber;
    if (lost()) {
        session_.reset();
        return;
    }
    account_.say([&] {
        return "openSession(" + quoted(kCppClientName) + ", " + quoted(kJobName) + ", " + ToString(JOB_PRIORITY) +
               ", out) -> " + (session_ ? "session " + ToString(sessionNumber) : std::string("no session")) +
               ", out = " + ToString(sessionNumber);
    });
    if (!account_.expect(session_ != nullptr && sessionNumber > 0,
                         [] { return "openSession gave a session and its number"; })) {
        session_.reset();
        return;
    }
    ++report_.sessions;
    boards_.back().session = sessionNumber;

    account_.say([] { return "subscribe(transfer client)"; });
    call(JOB_CALL_session__subscribe);
    session_->subscribe(listener_);

    const job_description& job = options_.job;
    for (; nextLine_ < job.count && !lost(); ++nextLine_) {
        const int line = nextLine_;
        const job_bitmap& bitmap = job.bitmaps[line];
        bitmapsOfLine_ = 0;
        const std::optional<TransferResult> result = send(bitmap);
        if (lost()) break;
        if (bitmap.abort_after == 0 && result) {
            const auto expected = static_cast<TransferResult>(bitmap.expected_result);
            account_.expect(*result == expected, [&] {
                return "line " + std::to_string(line + 1) + " of the job: " + ToString(*result) + ", expected " +
                       ToString(expected);
            });
            if (*result == TRANSFERRESULT_FAILED_RESET_REQUIRED) {
                account_.say([] { return "resetBoard(), then the same bitmap again"; });
                call(JOB_CALL_transfer__reset_board);
                transfer_->resetBoard();
                ++report_.repeats;
                const std::optional<TransferResult> again = send(bitmap);
                if (lost()) break;
                account_.expect(again == TRANSFERRESULT_OK, [&] {
                    return "line " + std::to_string(line + 1) + " of the job: the repeat after the reset succeeded";
                });
            }
        }
        ++finished_[static_cast<std::size_t>(line)];
        ++boards_.back().finished;
        bitmapsOfLine_ = 0;
        if (options_.progress != nullptr) options_.progress(options_.context, line + 1, job.count);
    }

    if (!lost()) {
        account_.say([] { return "unsubscribe(), then close() the session"; });
        call(JOB_CALL_session__unsubscribe);
        session_->unsubscribe();
        call(JOB_CALL_session__close);
        session_->close();
    }
    countHeard();
    session_.reset();
}

bool Client::carryOn() {
    if (options_.reconnect == nullptr) return false;
    // Nothing of the lost board stays held here while the next is looked for.
    listener_->forgetBitmaps();
    report_.bitmaps_lost += std::exchange(bitmapsOfLine_, 0);
    if (options_.reconnect(options_.context) == 0) {
        report_.lost_board = 1;
        account_.expect(false, [&] {
            return "lost the board with " + std::to_string(nextLine_) + " of the job's " +
                   std::to_string(options_.job.count) +
                   " bitmap(s) finished, and no board came back: the job stops here";
        });
        return false;
    }
    ++report_.reconnects;
    boardLost_ = false;
    return true;
}

void Client::accountForBoards() {
    std::string text = report_.reconnects == 1 ? "reconnected once: "
                                               : "reconnected " + std::to_string(report_.reconnects) + " times: ";
    for (std::size_t board = 0; board < boards_.size(); ++board) {
        const BoardRun& run = boards_[board];
        if (board > 0) text += ", then ";
        text += std::to_string(run.finished) + (board == 0 ? " bitmap(s) in " : " in ") +
                (run.session > 0 ? "session " + std::to_string(run.session) : std::string("no session"));
        if (board > 0) text += board + 1 == boards_.size() ? " of the new board" : " of another board";
    }
    account_.output().line(text);
    if (boardLost_) return;  // the job stopped: said already
    for (std::size_t line = 0; line < finished_.size(); ++line) {
        account_.expect(finished_[line] == 1, [&] {
            return "line " + std::to_string(line + 1) + " of the job finished " + std::to_string(finished_[line]) +
                   " time(s) over " + std::to_string(boards_.size()) + " boards";
        });
    }
}

std::optional<TransferResult> Client::send(const job_bitmap& line) {
    const bool first = report_.bitmaps == 0;
    const BitmapInfo info = makeBitmapInfo(line);
    call(JOB_CALL_session__create_bitmap);
    const std::shared_ptr<IBitmap> bitmap = session_->createBitmap(info);
    if (lost() || !account_.expect(bitmap != nullptr, [] { return "createBitmap gave a bitmap"; })) return std::nullopt;
    const int number = ++report_.bitmaps;
    ++bitmapsOfLine_;
    const auto name = [number] { return "bitmap " + ToString(number); };
    account_.say([&] {
        return "createBitmap(" + (first ? ToString(info) : "BitmapInfo of " + sizeText(line)) + ") -> " + name();
    });

    const int chunks = line.abort_after != 0 ? line.abort_after : line.chunks;
    for (int chunk = 0; chunk < chunks; ++chunk) {
        if (!writeChunk(*bitmap, line, chunk)) return std::nullopt;
    }
    if (line.abort_after != 0) {
        account_.say([&] {
            return "  abort() after " + ToString(line.abort_after) + " of " + ToString(line.chunks) + " chunks";
        });
        call(JOB_CALL_bitmap__abort);
        bitmap->abort();
        return std::nullopt;
    }
    for (int chunk = line.chunks; chunk < line.chunks + line.chunks_past_end; ++chunk) {
        if (!writeChunk(*bitmap, line, chunk)) return std::nullopt;
    }

    const TransferInfo transferInfo = makeTransferInfo(line);
    const long transfersBefore = listener_->transfers();
    call(JOB_CALL_bitmap__prepare_for_transfer);
    bitmap->prepareForTransfer(transferInfo);
    const std::shared_ptr<IBitmap> prepared = listener_->takePrepared();
    if (lost()) return std::nullopt;
    account_.say([&] {
        return "  prepareForTransfer(" + (first ? ToString(transferInfo) : std::string("its TransferInfo")) +
               ") -> bitmapPrepared(" + (prepared == bitmap ? name() : "another bitmap") + ")";
    });
    account_.expect(prepared == bitmap, [] { return "bitmapPrepared named the bitmap"; });

    std::shared_ptr<IBitmap> completed;
    TransferResult result = TRANSFERRESULT_OK;
    const bool completedInTime =
        listener_->waitForTransfers(transfersBefore + 1, completed, result, [this] { return lost(); });
    if (lost() || !account_.expect(completedInTime, [] {
            return "transferCompleted within " + std::to_string(JOB_TIMEOUT_SECONDS) + " s";
        })) {
        return std::nullopt;
    }
    ++(result == TRANSFERRESULT_OK ? report_.transfers_ok : report_.transfers_failed);
    account_.say([&] {
        return "  heard transferCompleted(" + (completed == bitmap ? name() : "another bitmap") + ", " +
               ToString(result) + ") from the board's worker thread";
    });
    account_.expect(completed == bitmap, [] { return "transferCompleted named the bitmap"; });
    account_.say([] { return "  close()"; });
    call(JOB_CALL_bitmap__close);
    bitmap->close();
    return result;
}

// Writes one chunk with a monitor of its own and checks what came back: a
// chunk past the bitmap's end is refused.
bool Client::writeChunk(IBitmap& bitmap, const job_bitmap& line, int chunk) {
    const int first = job_chunk_first(&line, chunk);
    const int count = job_chunk_scanlines(&line, chunk);
    const bool inRange = chunk < line.chunks;
    const auto monitor = std::make_shared<ChunkMonitor>();
    const long noticesBefore = listener_->chunkNotices().first;
    call(JOB_CALL_bitmap__write_chunk);
    bitmap.writeChunk(chunk, first, count, monitor);
    report_.calls[JOB_CALL_write_chunk_monitor__write_chunk_handled] += monitor->calls;
    if (monitor->calls > 0) ++(monitor->accepted ? report_.chunks_accepted : report_.chunks_refused);
    const std::pair<long, int> heard = listener_->chunkNotices();
    const long notices = heard.first;
    const int lastChunk = heard.second;
    if (lost()) return false;

    account_.say([&] {
        std::string text = "  writeChunk(" + ToString(chunk) + ", " + ToString(first) + ", " + ToString(count) +
                           ", monitor) -> writeChunkHandled(" + ToString(monitor->accepted) + ", " +
                           ToString(monitor->scanlinesStored) + ")";
        if (notices > noticesBefore) text += ", chunkWriteCompleted(" + ToString(lastChunk) + ")";
        if (!inRange) text += ": past the last scanline, refused";
        return text;
    });

    const auto what = [chunk](const char* text) {
        return [chunk, text] { return "chunk " + std::to_string(chunk) + ": " + text; };
    };
    account_.expect(monitor->calls == 1, what("its monitor was told once"));
    if (inRange) {
        account_.expect(monitor->accepted && monitor->scanlinesStored == first + count,
                        what("accepted with every scanline up to it stored"));
        account_.expect(notices == noticesBefore + 1 && lastChunk == chunk, what("chunkWriteCompleted named it"));
    } else {
        account_.expect(!monitor->accepted && monitor->scanlinesStored == line.scanlines,
                        what("refused, nothing more stored"));
        account_.expect(notices == noticesBefore, what("no chunkWriteCompleted for a refused chunk"));
    }

    if (report_.bitmaps == 2 && chunk == 0 && !midJobTold_ && options_.mid_job != nullptr) {
        midJobTold_ = true;
        countHeard();
        options_.mid_job(options_.context, &report_);
    }
    return true;
}

void Client::countHeard() {
    if (listener_) listener_->count(report_);
    if (status_) {
        report_.calls[JOB_CALL_status_client__connected] = status_->connected_.load();
        report_.calls[JOB_CALL_status_client__disconnected] = status_->disconnected_.load();
    }
}

}  // namespace

job_report runCppClient(const job_options& options) {
    job_report report{};
    Client(options, report).run();
    return report;
}

}  // namespace example
