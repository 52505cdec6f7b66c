// The board's implementation of ITransfer, ISession and IBitmap. The meaning
// of every string and integer is in board.h.
#include "board/board.h"

#include <vrel/iface/pelto/pelto_tostring.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "board/worker.h"

namespace example {

using namespace vrel::iface::pelto;

namespace {
// How long closing a session waits for its transfers in flight.
constexpr std::chrono::seconds kCloseTimeout{10};
}  // namespace

struct BoardState {
    Worker worker;

    // Applies change to the tally of the named client.
    template <class Change>
    void record(const std::string& client, Change change) {
        const std::lock_guard<std::mutex> lock(mutex);
        change(tallies[client]);
    }

    mutable std::mutex mutex;
    std::map<std::string, ClientTally> tallies;
};

namespace {

class Session final : public ISession, public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<BoardState> board, std::string client)
        : board_(std::move(board)), client_(std::move(client)) {}

    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo& info) override;

    void subscribe(std::shared_ptr<ITransferClient> client) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!closed_) subscriber_ = std::move(client);
    }

    void unsubscribe() override {
        std::shared_ptr<ITransferClient> dropped;  // released outside the lock
        const std::lock_guard<std::mutex> lock(mutex_);
        dropped = std::move(subscriber_);
    }

    // Waits for the session's transfers in flight, then lets go of the
    // subscriber: once close returns, the board holds nothing of the client's.
    // Not to be called from the subscriber's own transferCompleted.
    void close() override {
        std::shared_ptr<ITransferClient> dropped;
        std::unique_lock<std::mutex> lock(mutex_);
        closed_ = true;
        idle_.wait_for(lock, kCloseTimeout, [this] { return inFlight_ == 0; });
        dropped = std::move(subscriber_);
    }

    std::shared_ptr<ITransferClient> subscriber() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return subscriber_;
    }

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

private:
    const std::shared_ptr<BoardState> board_;
    const std::string client_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::shared_ptr<ITransferClient> subscriber_;
    int inFlight_ = 0;
    bool closed_ = false;
};

class Bitmap final : public IBitmap, public std::enable_shared_from_this<Bitmap> {
public:
    Bitmap(std::shared_ptr<Session> session, const BitmapInfo& info)
        : session_(std::move(session)),
          pixelsPerScanline_(info.getCntPixelsPerScanline()),
          scanlines_(info.getCntScanlines()) {}

    void writeChunk(int chunkIndex, int firstScanline, int scanlineCount,
                    std::shared_ptr<IWriteChunkMonitor> monitor) override {
        bool accepted = false;
        int stored = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            accepted = state_ == State::receiving && chunkIndex == chunks_ && firstScanline == stored_ &&
                       scanlineCount >= 1 && scanlineCount <= scanlines_ - stored_;
            if (accepted) {
                ++chunks_;
                stored_ += scanlineCount;
            }
            stored = stored_;
        }
        session_->board().record(session_->client(), [accepted](ClientTally& tally) {
            ++(accepted ? tally.chunksAccepted : tally.chunksRefused);
        });
        if (monitor) monitor->writeChunkHandled(accepted, stored);
        if (!accepted) return;
        if (const auto client = session_->subscriber()) client->chunkWriteCompleted(chunkIndex);
    }

    // The bitmap's scanlines are let go; later chunks are refused.
    void close() override { finish(State::closed); }
    void abort() override { finish(State::aborted); }

    void prepareForTransfer(const TransferInfo& info) override {
        bool complete = false;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (state_ != State::receiving) return;  // a bitmap is transferred once
            state_ = State::prepared;
            complete = stored_ == scanlines_;
        }
        const TransferResult result =
            complete && clipsWithin(info) ? TRANSFERRESULT_OK : TRANSFERRESULT_FAILED_RESET_REQUIRED;
        session_->board().record(session_->client(), [&info](ClientTally& tally) {
            ++tally.bitmapsPrepared;
            if (!tally.firstTransferInfo) tally.firstTransferInfo = info;
        });

        std::shared_ptr<IBitmap> self = shared_from_this();
        std::shared_ptr<ITransferClient> client = session_->subscriber();
        if (client) client->bitmapPrepared(self);

        session_->transferQueued();
        const bool queued = session_->board().worker.post(
            [self, client, session = session_, result]() mutable {
                session->board().record(session->client(), [result](ClientTally& tally) {
                    ++(result == TRANSFERRESULT_OK ? tally.transfersOk : tally.transfersFailed);
                });
                if (client) client->transferCompleted(self, result);
                // Let go of the client and the bitmap before the session hears
                // that the transfer is over: close relies on it.
                client.reset();
                self.reset();
                session->transferFinished();
            });
        if (!queued) {  // the board is stopping: the transfer cannot happen
            if (client) client->transferCompleted(self, TRANSFERRESULT_FAILED_RESET_REQUIRED);
            session_->transferFinished();
        }
    }

private:
    enum class State { receiving, prepared, closed, aborted };

    // The clipping window, if any, lies within the bitmap (right and bottom
    // are exclusive).
    bool clipsWithin(const TransferInfo& info) const {
        if (!info.hasClippingWindow()) return true;
        const Coordinates window = info.getClippingWindow();
        return window.getLeft() >= 0 && window.getTop() >= 0 && window.getLeft() < window.getRight() &&
               window.getTop() < window.getBottom() && window.getRight() <= pixelsPerScanline_ &&
               window.getBottom() <= scanlines_;
    }

    void finish(State state) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State::receiving || state_ == State::prepared) state_ = state;
    }

    const std::shared_ptr<Session> session_;
    const int pixelsPerScanline_;
    const int scanlines_;
    std::mutex mutex_;  // guards the members below
    State state_ = State::receiving;
    int chunks_ = 0;
    int stored_ = 0;
};

// An empty bitmap for a closed session or for a BitmapInfo without a size.
std::shared_ptr<IBitmap> Session::createBitmap(const BitmapInfo& info) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return {};
    }
    if (info.getCntPixelsPerScanline() <= 0 || info.getCntScanlines() <= 0) return {};
    board_->record(client_, [&info](ClientTally& tally) {
        ++tally.bitmaps;
        if (!tally.firstBitmapInfo) tally.firstBitmapInfo = info;
    });
    return std::make_shared<Bitmap>(shared_from_this(), info);
}

}  // namespace

Board::Board() : state_(std::make_shared<BoardState>()) {}

Board::~Board() { stop(); }

std::shared_ptr<Board> Board::start() {
    const std::shared_ptr<Board> board(new Board());
    RegisterServer(board);
    board->registered_ = true;
    return board;
}

void Board::stop() {
    state_->worker.stop();
    if (std::exchange(registered_, false)) UnregisterServer();
}

ClientTally Board::tally(const std::string& client) const {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    const auto found = state_->tallies.find(client);
    return found != state_->tallies.end() ? found->second : ClientTally{};
}

int Board::resets() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return resets_;
}

std::shared_ptr<ISession> Board::openSession(const std::string& client, const std::string& /*job*/, int priority,
                                             int& sessionNumber) {
    if (priority < 0 || priority > kMaxPriority) {
        sessionNumber = 0;
        return {};
    }
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        sessionNumber = nextSessionNumber_++;
    }
    state_->record(client, [](ClientTally& tally) { ++tally.sessions; });
    return std::make_shared<Session>(state_, client);
}

void Board::addStatusListener(const std::string& name, std::shared_ptr<IStatusClient> client) {
    if (!client) return;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        listeners_.emplace_back(name, client);
    }
    state_->record(name, [](ClientTally& tally) { ++tally.listenersAdded; });
    client->connected();
}

// A client's own C++ listener arrives as itself, and a flat one as the same
// proxy while the board holds it, so comparing the pointers finds it.
void Board::removeStatusListener(std::shared_ptr<IStatusClient> client) {
    std::shared_ptr<IStatusClient> removed;  // released outside the lock
    std::string name;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto found = std::find_if(listeners_.begin(), listeners_.end(),
                                        [&client](const auto& listener) { return listener.second == client; });
        if (found == listeners_.end()) return;
        name = found->first;
        removed = std::move(found->second);
        listeners_.erase(found);
    }
    state_->record(name, [](ClientTally& tally) { ++tally.listenersRemoved; });
}

// The simulated board has no low-power state to come back from.
void Board::initializeAfterLowPower() {}

std::string Board::getFirmwareVersion() { return kFirmwareVersion; }
std::string Board::getDriverVersion() { return kDriverVersion; }

// Every listener hears the board go away and come back. They are called
// outside the lock, so a listener may call the board.
void Board::resetBoard() {
    std::vector<std::shared_ptr<IStatusClient>> listeners;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++resets_;
        for (const auto& listener : listeners_) listeners.push_back(listener.second);
    }
    for (const auto& listener : listeners) listener->disconnected();
    for (const auto& listener : listeners) listener->connected();
}

}  // namespace example
