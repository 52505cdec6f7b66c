// The simulated board: a transfer server written against the object interface,
// published to the flat layer with ITransfer::RegisterServer.
//
// What the service's strings and integers mean on this board:
//   openSession(client, job, priority, out)
//       client   the client's name; the board counts everything per client name
//       job      the job's name
//       priority 0 (lowest) to 9; any other value is refused with an empty
//                session and out = 0
//       out      the session number the board gives: 1, 2, ...
//   addStatusListener(name, client)
//       name     the client's name, as given to openSession; the account
//                tells who the transport says the caller is, where it can
//   writeChunk(chunkIndex, firstScanline, scanlineCount, monitor)
//       Chunks arrive in order and without gaps: chunk i is accepted when i is
//       the number of chunks accepted so far, firstScanline the number of
//       scanlines stored so far, and scanlineCount at least 1 and no more than
//       the scanlines still missing (BitmapInfo's cntScanlines less those stored).
//   IWriteChunkMonitor::writeChunkHandled(accepted, scanlinesStored)
//       accepted        whether the chunk was stored
//       scanlinesStored the scanlines the bitmap holds after it
//   ITransferClient::chunkWriteCompleted(chunkIndex)
//       told for each accepted chunk, after its monitor
//
// The board starts in low power and refuses sessions (an empty session, out =
// 0) until initializeAfterLowPower wakes it. Both chunk notices are given
// before writeChunk returns. prepareForTransfer tells bitmapPrepared before it
// returns, then the board's worker thread tells transferCompleted:
// TRANSFERRESULT_OK when every scanline is stored, the clipping window, if any,
// lies within the bitmap and the session needs no reset; otherwise
// TRANSFERRESULT_FAILED_RESET_REQUIRED. On request (BoardOptions), the first
// transfer of a bitmap of a given size fails in every session. A failed
// transfer leaves its session needing a reset: its transfers fail until
// resetBoard. Status listeners hear connected when they are added, and
// disconnected then connected again around every resetBoard; once
// removeStatusListener returns, a listener hears nothing more.
#ifndef PELTO_EXAMPLE_BOARD_H
#define PELTO_EXAMPLE_BOARD_H

#include <vrel/iface/pelto/transfer.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "job.h"

namespace example {

using vrel::iface::pelto::ISession;
using vrel::iface::pelto::IStatusClient;
using vrel::iface::pelto::ITransfer;

// What the board saw of one client, counted on the board's side.
struct ClientTally {
    int sessions = 0;
    int sessionsClosed = 0;
    int sessionsLeftOpen = 0;  // let go of without close: its client went away
    int bitmaps = 0;
    int bitmapsUnfinished = 0;  // let go of neither closed nor aborted
    int chunksAccepted = 0;
    int chunksRefused = 0;
    int transfersOk = 0;
    int transfersFailed = 0;
    int transfersFailedOnRequest = 0;  // of those
    int aborted = 0;
    int listenersAdded = 0;
    int listenersRemoved = 0;
    int listenersLeft = 0;  // still added when the board stopped
};

struct BoardOptions {
    // Sizes (pixels per scanline, scanlines): in every session, the first
    // transfer of a bitmap of such a size fails.
    std::set<std::pair<int, int>> failFirstTransferOf;
    // The board's account, one line per event, from any thread; may be empty.
    std::function<void(const std::string&)> log;
    // Who called the operation running on this thread, as the transport
    // verified it (the subject of the client's certificate), or empty; may
    // be empty itself. The account names it as a listener is added.
    std::function<std::string()> caller;
};

struct BoardState;  // what the board shares with its sessions and bitmaps

class Board final : public ITransfer {
public:
    static constexpr const char* kFirmwareVersion = JOB_FIRMWARE_VERSION;
    static constexpr const char* kDriverVersion = JOB_DRIVER_VERSION;
    static constexpr int kMaxPriority = 9;

    // Builds a board, starts its worker thread and registers the board as this
    // process's transfer server.
    static std::shared_ptr<Board> start(BoardOptions options = {});

    // Runs the transfers still queued, joins the worker, lets go of the
    // listeners never removed, and withdraws the server if this board is still
    // the one registered. Idempotent; the destructor calls it too.
    void stop();

    ~Board() override;

    ClientTally tally(const std::string& client) const;
    std::vector<std::string> clients() const;  // every client name seen, in order
    // How often each operation was called on the board, and how often the
    // board called each of its clients' operations.
    long calls(job_call call) const;
    int sessionsRefusedInLowPower() const;
    bool inLowPower() const;
    // Whether the first BitmapInfo and TransferInfo of every client arrived
    // equal; empty with fewer than two clients.
    std::optional<bool> valuesAgree() const;

    std::shared_ptr<ISession> openSession(const std::string& client, const std::string& job, int priority,
                                          int& sessionNumber) override;
    void addStatusListener(const std::string& name, std::shared_ptr<IStatusClient> client) override;
    void removeStatusListener(std::shared_ptr<IStatusClient> client) override;
    void initializeAfterLowPower() override;
    std::string getFirmwareVersion() override;
    std::string getDriverVersion() override;
    void resetBoard() override;

private:
    struct Listener;

    explicit Board(BoardOptions options);

    std::shared_ptr<BoardState> state_;
    mutable std::mutex mutex_;  // guards the members below
    std::condition_variable listenersQuiet_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    int nextSessionNumber_ = 1;
    bool lowPower_ = true;
    int refusedInLowPower_ = 0;
};

}  // namespace example

#endif  // PELTO_EXAMPLE_BOARD_H
