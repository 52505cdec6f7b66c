// The tests' board and its sessions and bitmaps.
#include "board.h"

#include <cxxabi.h>
#include <vrel/iface/pelto/pelto_tostring.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

namespace transport_test {

using namespace vrel::iface::pelto;

// Records calls made on a board, its sessions and its bitmaps in one shared journal, and calls the
// caller's objects back from inside those calls. The journal pointer passes from board to session
// to bitmap, and a subscribed client passes from session to the bitmaps created after it. Some
// callbacks run on the calling thread and others on a new thread that is joined before the call
// returns. Board and session copy shared pointers under their mutex and call back after releasing
// it, so a callback may enter them again.
std::string allBytes() {
    std::string bytes;
    for (int c = 1; c < 256; ++c) bytes += static_cast<char>(c);
    return bytes;
}

std::string className(const void*, const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, so it is copied into a string and then
    // released with free. On failure the result is null, the mangled name is used, and
    // free(nullptr) does nothing.
    char* const demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 ? demangled : type.name();
    std::free(demangled);
    // Keeps what follows the last colon: "a::b::SessionProxy" becomes "SessionProxy", and a name
    // without a colon stays whole.
    return name.substr(name.rfind(':') == std::string::npos ? 0 : name.rfind(':') + 1);
}

void Journal::add(std::string entry) {
    const std::lock_guard<std::mutex> lock(mutex_);
    text_ += entry;
    text_ += '\n';
}

std::string Journal::take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Taking also empties the text, so the next take returns just the entries added since.
    return std::exchange(text_, {});
}

namespace {

// Whether this thread is inside Board::addStatusListener.
thread_local bool addingListener = false;

class BoardBitmap final : public IBitmap {
public:
    BoardBitmap(std::shared_ptr<Journal> journal, std::shared_ptr<ITransferClient> client)
        : journal_(std::move(journal)), client_(std::move(client)) {}
    ~BoardBitmap() override { journal_->add("~Bitmap"); }

    void writeChunk(int first, int second, int third, std::shared_ptr<IWriteChunkMonitor> monitor) override {
        journal_->add("writeChunk(" + std::to_string(first) + "," + std::to_string(second) + "," +
                      std::to_string(third) + "," + classOf(monitor) + ")");
        // Both callbacks run on the calling thread before writeChunk returns: (4,5,6) gives
        // writeChunkHandled(true, 15), then chunkWriteCompleted(4).
        if (monitor) monitor->writeChunkHandled(first % 2 == 0, first + second + third);
        if (client_) client_->chunkWriteCompleted(first);
    }
    void close() override { journal_->add("close()"); }
    void prepareForTransfer(const TransferInfo& info) override {
        journal_->add("prepareForTransfer(" + ToString(info) + ")");
        if (!client_) return;
        // The lambda holds strong references to the bitmap and the client for as long as the
        // thread runs, and the join below keeps the caller blocked until both callbacks have
        // returned.
        std::thread board([self = self_.lock(), client = client_] {
            client->bitmapPrepared(self);
            client->transferCompleted(self, TRANSFERRESULT_FAILED_RESET_REQUIRED);
        });
        board.join();
    }
    void abort() override { journal_->add("abort()"); }

    // Weak, because a bitmap owning itself would never be destroyed. createBitmap sets it once the
    // shared_ptr exists, which the constructor cannot do.
    std::weak_ptr<IBitmap> self_;

private:
    std::shared_ptr<Journal> journal_;
    std::shared_ptr<ITransferClient> client_;
};

class BoardSession final : public ISession {
public:
    explicit BoardSession(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    ~BoardSession() override { journal_->add("~Session"); }

    std::shared_ptr<IBitmap> createBitmap(const BitmapInfo& info) override {
        journal_->add("createBitmap(" + ToString(info) + ")");
        const std::lock_guard<std::mutex> lock(mutex_);
        // The bitmap keeps the client subscribed at this moment; a later subscribe or unsubscribe
        // does not change it.
        auto bitmap = std::make_shared<BoardBitmap>(journal_, client_);
        bitmap->self_ = bitmap;
        // Held weakly, so the session does not prolong the bitmap's life; if it is gone by
        // close(), no transferCompleted is sent.
        last_ = bitmap;
        return bitmap;
    }
    void subscribe(std::shared_ptr<ITransferClient> client) override {
        journal_->add("subscribe(" + classOf(client) + ")");
        const std::lock_guard<std::mutex> lock(mutex_);
        client_ = std::move(client);
    }
    void unsubscribe() override {
        journal_->add("unsubscribe()");
        const std::lock_guard<std::mutex> lock(mutex_);
        client_.reset();
    }
    void close() override {
        journal_->add("close()");
        std::shared_ptr<ITransferClient> client;
        std::shared_ptr<IBitmap> last;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            client = client_;
            last = last_.lock();
        }
        if (client && last) client->transferCompleted(last, TRANSFERRESULT_OK);
    }

private:
    std::shared_ptr<Journal> journal_;
    std::mutex mutex_;
    std::shared_ptr<ITransferClient> client_;
    std::weak_ptr<IBitmap> last_;
};

}  // namespace

std::shared_ptr<ISession> Board::openSession(const std::string& first, const std::string& second, int value, int& out) {
    journal_->add("openSession(" + first + "," + second + "," + std::to_string(value) + ")");
    if (value == kSlowSession) std::this_thread::sleep_for(std::chrono::seconds(30));
    if (value == kPausedSession) std::this_thread::sleep_for(std::chrono::seconds(2));
    // Thrown after the call is recorded and before out is written, so out keeps the caller's
    // value.
    if (value == kFailingSession) throw std::runtime_error("the board failed");
    if (value == kTellDisconnected) {
        std::shared_ptr<IStatusClient> listener;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            listener = listener_;
        }
        if (listener) listener->disconnected();
    }
    if (value == kHeldSession) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count is read under the mutex that resetBoard takes, so a reset after this point is
        // noticed, while earlier resets and spurious wakeups do not end the wait. On timeout the
        // session opens anyway.
        const long seen = resets_;
        reset_.wait_for(lock, std::chrono::seconds(10), [&] { return resets_ != seen; });
    }
    out = value + 1;
    return std::make_shared<BoardSession>(journal_);
}

void Board::addStatusListener(const std::string& name, std::shared_ptr<IStatusClient> client) {
    journal_->add("addStatusListener(" + name + "," + classOf(client) + ")");
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        listener_ = client;
    }
    // The destructor clears the flag even if connected() throws. As the flag is per thread,
    // getFirmwareVersion notes just those calls that arrive on this thread while the callback
    // runs.
    struct Adding {
        Adding() { addingListener = true; }
        ~Adding() { addingListener = false; }
    } adding;
    if (client) client->connected();
}

void Board::removeStatusListener(std::shared_ptr<IStatusClient> client) {
    std::shared_ptr<IStatusClient> listener;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The stored listener is removed and told disconnected() whichever client was passed; the
        // comparison affects just the journal entry, where two nulls count as "same".
        listener = std::exchange(listener_, nullptr);
    }
    journal_->add(std::string("removeStatusListener(") + (client == listener ? "same" : "other") + ")");
    if (listener) std::thread([&listener] { listener->disconnected(); }).join();
}

void Board::initializeAfterLowPower() { journal_->add("initializeAfterLowPower()"); }
std::string Board::getFirmwareVersion() {
    if (addingListener) journal_->add("getFirmwareVersion inside addStatusListener");
    return allBytes();
}
// Reading the version drains the journal, so a second read returns only what was recorded in
// between.
std::string Board::getDriverVersion() { return journal_->take(); }
void Board::resetBoard() {
    journal_->add("resetBoard()");
    const std::lock_guard<std::mutex> lock(mutex_);
    ++resets_;
    reset_.notify_all();
}

}  // namespace transport_test
