// The board's implementation of ITransfer, ISession and IBitmap. The meaning
// of every string and integer is in board.h.
#include "board/board.h"

#include <vrel/iface/pelto/pelto_tostring.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>

#include "board/worker.h"

namespace example {

using namespace vrel::iface::pelto;

namespace {

// How long closing a session waits for its transfers in flight, and removing a
// listener for the notices it is hearing: a second longer than the transport's
// liveness timeout (5 s), so that a notice to a client that stopped answering
// has ended by then, the client found lost.
constexpr std::chrono::seconds kQuietTimeout{6};

// The board that holds this process's registration, if any.
std::mutex registrationMutex;
// Guarded by registrationMutex and only compared by address, never followed. It lets stop tell
// whether the registration is still its own.
const Board* registeredBoard = nullptr;

std::string sizeText(int pixels, int scanlines) { return std::to_string(pixels) + "x" + std::to_string(scanlines); }

}  // namespace

// What the board shares with its sessions. Each session holds it by shared_ptr, and each bitmap
// reaches it through its session, so both can still count and record after the Board itself is
// gone.
struct BoardState {
    explicit BoardState(BoardOptions boardOptions) : options(std::move(boardOptions)) {}

    // Applies change to the record of the named client.
    template <class Change>
    void record(const std::string& client, Change change) {
        // change runs with this mutex held, so it must be short and must not call record or tally
        // again: std::mutex is not recursive.
        const std::lock_guard<std::mutex> lock(mutex);
        auto found = clients.find(client);
        if (found == clients.end()) {
            found = clients.emplace(client, ClientRecord{}).first;
            clientOrder.push_back(client);
        }
        change(found->second);
    }

    // Builds the line only when there is an account to give.
    template <class Line>
    void say(Line line) const {
        // Called without the mutex, on whichever thread has something to say, so options.log can
        // be entered by several threads at once.
        if (options.log) options.log(line());
    }

    // Relaxed order is enough: each counter stands alone and no other data is published through
    // it.
    void count(job_call call) { calls[call].fetch_add(1, std::memory_order_relaxed); }

    struct ClientRecord {
        ClientTally tally;
        std::optional<BitmapInfo> firstBitmapInfo;  // as the board received it
        std::optional<TransferInfo> firstTransferInfo;
    };

    const BoardOptions options;
    Worker worker;
    std::array<std::atomic<long>, JOB_CALL_COUNT> calls{};
    // Grows by one with each resetBoard. Sessions compare it with the value they saved at their
    // last failed transfer.
    std::atomic<long> resets{0};

    mutable std::mutex mutex;  // guards the members below
    std::map<std::string, ClientRecord> clients;
    std::vector<std::string> clientOrder;
};

namespace {

// Has to be owned by a shared_ptr, as createBitmap hands shared_from_this to each bitmap. A
// session therefore outlives its bitmaps, and its destructor runs only after the last of them is
// gone.
class Session final : public ISession, public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<BoardState> board, std::string client, int number)
        : board_(std::move(board)), client_(std::move(client)), number_(number) {}

    ~Session() override {
        // Read without the lock: with the last reference gone, no other thread can be inside the
        // session.
        if (closed_) return;
        board_->record(client_, [](auto& record) { ++record.tally.sessionsLeftOpen; });
        board_->say([&] { return name() + " of " + client_ + " let go of without close: its client is gone"; });
    }

    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo& info) override;

    void subscribe(std::shared_ptr<ITransferClient> client) override {
        board_->count(JOB_CALL_session__subscribe);
        const std::lock_guard<std::mutex> lock(mutex_);
        // A subscriber that arrives after close is not kept, so a closed session does not take
        // hold of a client again.
        if (!closed_) subscriber_ = std::move(client);
    }

    void unsubscribe() override {
        board_->count(JOB_CALL_session__unsubscribe);
        std::shared_ptr<ITransferClient> dropped;  // released outside the lock
        // Declared after dropped, so the lock is destroyed first and the client's object is let go
        // of with the mutex free.
        const std::lock_guard<std::mutex> lock(mutex_);
        dropped = std::move(subscriber_);
    }

    // Waits for the session's transfers in flight, then lets go of the
    // subscriber: once close returns, the board holds nothing of the client's.
    // Not to be called from the subscriber's own transferCompleted.
    void close() override {
        board_->count(JOB_CALL_session__close);
        std::shared_ptr<ITransferClient> dropped;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (closed_) return;
            // Set before the wait, because wait_for gives up the mutex: createBitmap and subscribe
            // are refused from here on, while transferFinished can still get in to lower
            // inFlight_. A second close returns at once without waiting.
            closed_ = true;
            // The result is not looked at: after the timeout the close goes on whatever inFlight_
            // says.
            idle_.wait_for(lock, kQuietTimeout, [this] { return inFlight_ == 0; });
            dropped = std::move(subscriber_);
        }
        board_->record(client_, [](auto& record) { ++record.tally.sessionsClosed; });
        board_->say([&] { return name() + " of " + client_ + " closed"; });
    }

    // Hands out a copy, so that callers notify the client without holding the session's lock. Null
    // when nobody is subscribed.
    std::shared_ptr<ITransferClient> subscriber() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return subscriber_;
    }

    // Whether the next bitmap of this size is to fail its first transfer: once
    // per size and session.
    bool failOnRequest(int pixels, int scanlines) {
        // Settled when the bitmap is created, not when it is transferred. With 600x400 listed in
        // the options, the first 600x400 bitmap of a session gets true from insert and the second
        // gets false, even if the first was never transferred.
        const std::pair<int, int> size{pixels, scanlines};
        if (board_->options.failFirstTransferOf.count(size) == 0) return false;
        const std::lock_guard<std::mutex> lock(mutex_);
        return failedSizes_.insert(size).second;
    }

    // A failed transfer leaves the session needing a reset; resetBoard ends it.
    void transferFailed() {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Example: a failure after two resets stores 2, and needsReset holds while the count is 2.
        // The next resetBoard makes it 3, which frees every such session without visiting any of
        // them.
        failedBeforeReset_ = board_->resets.load();
    }
    bool needsReset() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return failedBeforeReset_ == board_->resets.load();
    }

    // Paired with exactly one transferFinished, which the Completion calls. close waits on the
    // balance of the two.
    void transferQueued() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++inFlight_;
    }

    void transferFinished() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            --inFlight_;
        }
        idle_.notify_all();
    }

    BoardState& board() const { return *board_; }
    const std::string& client() const { return client_; }
    std::string name() const { return "session " + std::to_string(number_); }

private:
    const std::shared_ptr<BoardState> board_;
    const std::string client_;
    const int number_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::shared_ptr<ITransferClient> subscriber_;
    std::set<std::pair<int, int>> failedSizes_;
    // The count starts at 0 and only grows, so -1 matches none of its values: a new session needs
    // no reset.
    long failedBeforeReset_ = -1;  // the reset count when a transfer last failed
    int nextBitmapNumber_ = 1;
    int inFlight_ = 0;
    bool closed_ = false;
};

// Tells a transfer's end once, from the worker, and lets go of the client and
// the bitmap before the session hears that the transfer is over: close relies
// on it.
struct Completion {
    std::shared_ptr<IBitmap> bitmap;
    std::shared_ptr<ITransferClient> client;
    std::shared_ptr<Session> session;
    bool onRequest;

    // Runs on the worker, or on the caller of prepareForTransfer when the worker takes no more
    // work. The fields are emptied on the way, so it can run only once.
    void operator()(TransferResult result) {
        session->board().record(session->client(), [this, result](auto& record) {
            // A transfer failed on request adds one to both transfersFailed and
            // transfersFailedOnRequest. The tally is written before the client is told, so whoever
            // hears transferCompleted already finds it counted.
            ++(result == TRANSFERRESULT_OK ? record.tally.transfersOk : record.tally.transfersFailed);
            if (onRequest) ++record.tally.transfersFailedOnRequest;
        });
        if (client) {
            session->board().count(JOB_CALL_transfer_client__transfer_completed);
            client->transferCompleted(bitmap, result);
        }
        client.reset();
        // May destroy the bitmap. Its destructor still needs the session, which the bitmap's own
        // pointer and the field below keep alive.
        bitmap.reset();
        // The temporary holds the session until transferFinished has returned, then releases it.
        // The Completion itself keeps nothing, however long a pointer to it lasts.
        std::exchange(session, nullptr)->transferFinished();
    }
};

// Keeps count of chunks and scanlines; the scanline data itself does not pass through here.
// Callbacks to the client are made with mutex_ free, so a client may call the bitmap from inside
// them.
class Bitmap final : public IBitmap, public std::enable_shared_from_this<Bitmap> {
public:
    Bitmap(std::shared_ptr<Session> session, const BitmapInfo& info, int number, bool failOnRequest)
        : session_(std::move(session)),
          pixelsPerScanline_(info.getCntPixelsPerScanline()),
          scanlines_(info.getCntScanlines()),
          number_(number),
          failOnRequest_(failOnRequest) {}

    ~Bitmap() override {
        // A bitmap that was prepared, and even transferred, still counts as unfinished unless
        // close or abort was called.
        if (state_ == State::closed || state_ == State::aborted) return;
        board().record(session_->client(), [](auto& record) { ++record.tally.bitmapsUnfinished; });
        board().say([&] { return name() + " let go of unfinished"; });
    }

    void writeChunk(int chunkIndex, int firstScanline, int scanlineCount,
                    std::shared_ptr<IWriteChunkMonitor> monitor) override {
        board().count(JOB_CALL_bitmap__write_chunk);
        bool accepted = false;
        int stored = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // Chunks must come in order and without gaps. With 100 scanlines, 2 chunks and 60
            // scanlines stored, only index 2 starting at 60 with 1 to 40 scanlines is accepted.
            // Comparing with the remainder, not adding to stored_, avoids overflow on a huge
            // count.
            accepted = state_ == State::receiving && chunkIndex == chunks_ && firstScanline == stored_ &&
                       scanlineCount >= 1 && scanlineCount <= scanlines_ - stored_;
            if (accepted) {
                ++chunks_;
                stored_ += scanlineCount;
            }
            // Taken under the lock for the monitor. A refused chunk changes nothing, so the
            // monitor gets the old total, which is the scanline the next chunk must start at.
            stored = stored_;
        }
        board().record(session_->client(), [accepted](auto& record) {
            ++(accepted ? record.tally.chunksAccepted : record.tally.chunksRefused);
        });
        if (monitor) {
            board().count(JOB_CALL_write_chunk_monitor__write_chunk_handled);
            monitor->writeChunkHandled(accepted, stored);
        }
        // A refusal reaches the monitor alone; the subscriber hears of accepted chunks only, and
        // after the monitor.
        if (!accepted) return;
        if (const auto client = session_->subscriber()) {
            board().count(JOB_CALL_transfer_client__chunk_write_completed);
            client->chunkWriteCompleted(chunkIndex);
        }
    }

    // The bitmap's scanlines are let go; later chunks are refused.
    void close() override {
        board().count(JOB_CALL_bitmap__close);
        // The result is not needed: closing an aborted bitmap leaves it aborted.
        finish(State::closed);
    }

    void abort() override {
        board().count(JOB_CALL_bitmap__abort);
        int chunks = 0;
        // The chunk count is read under the same lock that changes the state, so no chunk can slip
        // in between. Aborting an ended bitmap counts as a call but not in the tally.
        if (!finish(State::aborted, &chunks)) return;
        board().record(session_->client(), [](auto& record) { ++record.tally.aborted; });
        board().say([&] { return name() + " aborted after " + std::to_string(chunks) + " chunk(s)"; });
    }

    void prepareForTransfer(const TransferInfo& info) override;

private:
    // Moves from receiving to prepared, and from either to closed or aborted; those two are final.
    enum class State { receiving, prepared, closed, aborted };

    BoardState& board() const { return session_->board(); }
    std::string name() const { return session_->name() + " bitmap " + std::to_string(number_); }

    // The clipping window, if any, lies within the bitmap (right and bottom
    // are exclusive).
    bool clipsWithin(const TransferInfo& info) const {
        if (!info.hasClippingWindow()) return true;
        const Coordinates window = info.getClippingWindow();
        // For a 600x400 bitmap the window 0,0 to 600,400 passes, a right edge of 601 does not, and
        // neither does an empty window whose left equals its right. Left and top need no upper
        // check of their own, being below right and bottom.
        return window.getLeft() >= 0 && window.getTop() >= 0 && window.getLeft() < window.getRight() &&
               window.getTop() < window.getBottom() && window.getRight() <= pixelsPerScanline_ &&
               window.getBottom() <= scanlines_;
    }

    // Ends a bitmap still receiving or prepared; false for one already ended.
    bool finish(State state, int* chunks = nullptr) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::receiving && state_ != State::prepared) return false;
        state_ = state;
        if (chunks != nullptr) *chunks = chunks_;
        return true;
    }

    const std::shared_ptr<Session> session_;
    const int pixelsPerScanline_;
    const int scanlines_;
    const int number_;
    const bool failOnRequest_;
    std::mutex mutex_;  // guards the members below
    State state_ = State::receiving;
    int chunks_ = 0;
    int stored_ = 0;
};

// Judges the transfer here and leaves only its end to the worker. A failure is not reported to the
// caller: the subscriber first hears bitmapPrepared, as for a good one, then transferCompleted
// with the failed result.
void Bitmap::prepareForTransfer(const TransferInfo& info) {
    board().count(JOB_CALL_bitmap__prepare_for_transfer);
    bool complete = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::receiving) return;  // a bitmap is transferred once
        state_ = State::prepared;
        complete = stored_ == scanlines_;
    }
    // The first reason that holds is the one logged. After a failed transfer even a complete
    // bitmap fails until the board is reset.
    const char* failure = failOnRequest_           ? "failed on request"
                          : session_->needsReset() ? "failed: the session needs a reset since a failed transfer"
                          : !complete              ? "failed: scanlines missing"
                          : !clipsWithin(info)     ? "failed: the clipping window is outside the bitmap"
                                                   : nullptr;
    const TransferResult result = failure == nullptr ? TRANSFERRESULT_OK : TRANSFERRESULT_FAILED_RESET_REQUIRED;
    if (failure != nullptr) {
        session_->transferFailed();
        board().say([&] { return name() + " " + failure + ": " + ToString(result); });
    }
    board().record(session_->client(), [&info](auto& record) {
        // Kept for a transfer that is going to fail too: it records what arrived, not what
        // succeeded.
        if (!record.firstTransferInfo) record.firstTransferInfo = info;
    });

    std::shared_ptr<IBitmap> self = shared_from_this();
    // Read once, so the client that hears bitmapPrepared is also the one that hears
    // transferCompleted, even if it unsubscribes in between.
    std::shared_ptr<ITransferClient> client = session_->subscriber();
    if (client) {
        board().count(JOB_CALL_transfer_client__bitmap_prepared);
        client->bitmapPrepared(self);
    }

    // Shared by the posted task and the fallback below, so the transfer can still be ended if post
    // refuses the task. The two moves leave no extra hold on the bitmap or the client in this
    // function.
    const auto completion =
        std::make_shared<Completion>(Completion{std::move(self), std::move(client), session_, failOnRequest_});
    // Has to come before post: the worker may finish at once, and close must not find inFlight_ at
    // 0 while a transfer is pending.
    session_->transferQueued();
    if (!board().worker.post([completion, result] { (*completion)(result); })) {
        (*completion)(TRANSFERRESULT_FAILED_RESET_REQUIRED);  // the board is stopping: the transfer cannot happen
    }
}

// An empty bitmap for a closed session or for a BitmapInfo without a size.
std::shared_ptr<IBitmap> Session::createBitmap(const BitmapInfo& info) {
    board_->count(JOB_CALL_session__create_bitmap);
    const int pixels = info.getCntPixelsPerScanline();
    const int scanlines = info.getCntScanlines();
    int number = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return {};
        if (pixels <= 0 || scanlines <= 0) return {};
        // Numbered from 1 within the session; refused bitmaps use up no number.
        number = nextBitmapNumber_++;
    }
    board_->record(client_, [&info](auto& record) {
        ++record.tally.bitmaps;
        if (!record.firstBitmapInfo) record.firstBitmapInfo = info;
    });
    // Outside the block above, because failOnRequest takes mutex_ itself.
    const bool fail = failOnRequest(pixels, scanlines);
    auto bitmap = std::make_shared<Bitmap>(shared_from_this(), info, number, fail);
    board_->say([&] {
        return name() + " bitmap " + std::to_string(number) + ": " + sizeText(pixels, scanlines) + " for " + client_ +
               (fail ? "; its transfer is to fail on request" : "");
    });
    return bitmap;
}

}  // namespace

// A listener while it is added; `notifying` counts the resets telling it.
struct Board::Listener {
    std::string name;
    std::shared_ptr<IStatusClient> client;
    // Guarded by the board's mutex_, like the list. Overlapping resets each add one, and the
    // listener is quiet again at 0.
    int notifying = 0;
};

Board::Board(BoardOptions options) : state_(std::make_shared<BoardState>(std::move(options))) {}

Board::~Board() { stop(); }

std::shared_ptr<Board> Board::start(BoardOptions options) {
    std::shared_ptr<Board> board(new Board(std::move(options)));
    // Covers both steps, so registeredBoard always names the board registered last. If a second
    // board is started, stopping the first finds another address there and leaves the registration
    // alone.
    const std::lock_guard<std::mutex> lock(registrationMutex);
    RegisterServer(board);
    registeredBoard = board.get();
    return board;
}

// May run twice, as the destructor calls it again: by then the list is empty and registeredBoard
// no longer names this board.
void Board::stop() {
    state_->worker.stop();
    std::vector<std::shared_ptr<Listener>> left;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        left = std::move(listeners_);
        // A moved-from vector is only promised to be valid, not empty.
        listeners_.clear();
    }
    for (const auto& listener : left) {
        state_->record(listener->name, [](auto& record) { ++record.tally.listenersLeft; });
        state_->say([&] { return "the status listener of " + listener->name + " was never removed: let go of"; });
    }
    // Let go of here, before registrationMutex is taken and with mutex_ free, since dropping a
    // listener may run the client's own destructor.
    left.clear();
    const std::lock_guard<std::mutex> lock(registrationMutex);
    if (registeredBoard == this) {
        UnregisterServer();
        registeredBoard = nullptr;
    }
}

ClientTally Board::tally(const std::string& client) const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    const auto found = state_->clients.find(client);
    // Asking about an unknown client gives an empty tally and does not add the client to the
    // records.
    return found != state_->clients.end() ? found->second.tally : ClientTally{};
}

std::vector<std::string> Board::clients() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->clientOrder;
}

long Board::calls(job_call call) const { return state_->calls[call].load(std::memory_order_relaxed); }

int Board::sessionsRefusedInLowPower() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return refusedInLowPower_;
}

bool Board::inLowPower() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lowPower_;
}

// Empty until at least two clients have both a bitmap and a transfer on record. The first such
// client in name order is the yardstick: if the second matches, the answer is true; if a third
// differs, it turns false, and value_or keeps it false from then on.
std::optional<bool> Board::valuesAgree() const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    const BoardState::ClientRecord* first = nullptr;
    std::optional<bool> agree;
    for (const auto& entry : state_->clients) {
        const BoardState::ClientRecord& record = entry.second;
        if (!record.firstBitmapInfo || !record.firstTransferInfo) continue;
        if (first == nullptr) {
            first = &record;
            continue;
        }
        agree = agree.value_or(true) && *record.firstBitmapInfo == *first->firstBitmapInfo &&
                *record.firstTransferInfo == *first->firstTransferInfo;
    }
    return agree;
}

std::shared_ptr<ISession> Board::openSession(const std::string& client, const std::string& job, int priority,
                                             int& sessionNumber) {
    state_->count(JOB_CALL_transfer__open_session);
    // 0 doubles as the mark of a refusal, both for the caller and for the check below, so
    // nextSessionNumber_ must not hand it out.
    sessionNumber = 0;
    // A priority out of range is refused without a log line and is not counted among the low power
    // refusals.
    if (priority < 0 || priority > kMaxPriority) return {};
    {
        // The low power check and the numbering share one lock, so a wake from another thread
        // falls wholly before or after them.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (lowPower_) {
            ++refusedInLowPower_;
        } else {
            sessionNumber = nextSessionNumber_++;
        }
    }
    if (sessionNumber == 0) {
        state_->say([&] { return "refused a session to " + client + ": in low power"; });
        return {};
    }
    state_->record(client, [](auto& record) { ++record.tally.sessions; });
    auto session = std::make_shared<Session>(state_, client, sessionNumber);
    state_->say([&] { return session->name() + " opened for " + client + ", job " + job; });
    return session;
}

void Board::addStatusListener(const std::string& name, std::shared_ptr<IStatusClient> client) {
    state_->count(JOB_CALL_transfer__add_status_listener);
    if (!client) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The same client may be added more than once; each call makes an entry of its own, and
        // each removal takes away one.
        listeners_.push_back(std::make_shared<Listener>(Listener{name, client}));
    }
    state_->record(name, [](auto& record) { ++record.tally.listenersAdded; });
    if (state_->options.caller) {
        const std::string caller = state_->options.caller();
        if (!caller.empty()) state_->say([&] { return "client " + name + " connected as " + caller; });
    }
    state_->count(JOB_CALL_status_client__connected);
    // Called with mutex_ free, so the listener may call the board from inside connected.
    client->connected();
}

// A client's own C++ listener arrives as itself, and a flat one as the same
// proxy while the board holds it, so comparing the pointers finds it. Waits
// until the resets in progress have told it everything.
void Board::removeStatusListener(std::shared_ptr<IStatusClient> client) {
    state_->count(JOB_CALL_transfer__remove_status_listener);
    std::shared_ptr<Listener> removed;  // released outside the lock
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto found = std::find_if(listeners_.begin(), listeners_.end(),
                                        [&client](const auto& listener) { return listener->client == client; });
        if (found == listeners_.end()) return;
        removed = std::move(*found);
        // Off the list before the wait, so no later reset can pick the listener up and notifying
        // can only fall. A listener that removes itself from inside a reset's notice waits out the
        // whole timeout, as the count drops only when that reset ends.
        listeners_.erase(found);
        listenersQuiet_.wait_for(lock, kQuietTimeout, [&removed] { return removed->notifying == 0; });
    }
    state_->record(removed->name, [](auto& record) { ++record.tally.listenersRemoved; });
}

void Board::initializeAfterLowPower() {
    state_->count(JOB_CALL_transfer__initialize_after_low_power);
    bool woken = false;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // exchange gives back the old value, so of several callers at once only one is told it
        // woke the board.
        woken = std::exchange(lowPower_, false);
    }
    state_->say([woken] { return woken ? "woken from low power" : "asked to wake: awake already"; });
}

std::string Board::getFirmwareVersion() {
    state_->count(JOB_CALL_transfer__get_firmware_version);
    return kFirmwareVersion;
}

std::string Board::getDriverVersion() {
    state_->count(JOB_CALL_transfer__get_driver_version);
    return kDriverVersion;
}

// Every listener hears the board go away and come back. They are called
// outside the lock, so a listener may call the board.
void Board::resetBoard() {
    state_->count(JOB_CALL_transfer__reset_board);
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Counted before anyone is told, so a listener hearing of the reset finds failed sessions
        // usable again.
        state_->resets.fetch_add(1);
        listeners = listeners_;
        // Raised under the same lock that copies the list: removeStatusListener either takes the
        // listener off before the copy or sees the count and waits. The copied pointers keep each
        // listener alive through the calls below.
        for (const auto& listener : listeners) ++listener->notifying;
    }
    state_->say([&] { return "reset; telling " + std::to_string(listeners.size()) + " status listener(s)"; });
    // However a listener's notice ends, it is told no longer.
    struct Done {
        Board& board;
        const std::vector<std::shared_ptr<Listener>>& listeners;
        // Runs when a notice throws as well, so no count stays raised. done is declared after the
        // listeners it refers to and is therefore destroyed before them.
        ~Done() {
            {
                const std::lock_guard<std::mutex> lock(board.mutex_);
                for (const auto& listener : listeners) --listener->notifying;
            }
            board.listenersQuiet_.notify_all();
        }
    } done{*this, listeners};
    // Two passes on purpose: every listener has heard disconnected before the first one hears
    // connected.
    for (const auto& listener : listeners) {
        state_->count(JOB_CALL_status_client__disconnected);
        listener->client->disconnected();
    }
    for (const auto& listener : listeners) {
        state_->count(JOB_CALL_status_client__connected);
        listener->client->connected();
    }
}

}  // namespace example
