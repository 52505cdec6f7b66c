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
//       name     the client's name, as given to openSession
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
// Both chunk notices are given before writeChunk returns. prepareForTransfer
// tells bitmapPrepared before it returns, then the board's worker thread tells
// transferCompleted: TRANSFERRESULT_OK when every scanline is stored and the
// clipping window, if any, lies within the bitmap, otherwise
// TRANSFERRESULT_FAILED_RESET_REQUIRED. Status listeners hear connected when
// they are added, and disconnected then connected again around resetBoard.
#ifndef PELTO_EXAMPLE_BOARD_H
#define PELTO_EXAMPLE_BOARD_H

#include <vrel/iface/pelto/transfer.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace example {

using vrel::iface::pelto::BitmapInfo;
using vrel::iface::pelto::ISession;
using vrel::iface::pelto::IStatusClient;
using vrel::iface::pelto::ITransfer;
using vrel::iface::pelto::TransferInfo;

// What the board saw of one client, counted on the board's side.
struct ClientTally {
    int sessions = 0;
    int bitmaps = 0;
    int chunksAccepted = 0;
    int chunksRefused = 0;
    int bitmapsPrepared = 0;
    int transfersOk = 0;
    int transfersFailed = 0;
    int listenersAdded = 0;
    int listenersRemoved = 0;
    std::optional<BitmapInfo> firstBitmapInfo;      // as the board received it
    std::optional<TransferInfo> firstTransferInfo;
};

struct BoardState;  // what the board shares with its sessions and bitmaps

class Board final : public ITransfer {
public:
    static constexpr const char* kFirmwareVersion = "pelto-sim firmware 3.2.0";
    static constexpr const char* kDriverVersion = "pelto-sim driver 1.4.2";
    static constexpr int kMaxPriority = 9;

    // Builds a board, starts its worker thread and registers the board as this
    // process's transfer server.
    static std::shared_ptr<Board> start();

    // Runs the transfers still queued, joins the worker and withdraws the
    // server. Idempotent; the destructor calls it too.
    void stop();

    ~Board() override;

    ClientTally tally(const std::string& client) const;
    int resets() const;

    std::shared_ptr<ISession> openSession(const std::string& client, const std::string& job, int priority,
                                          int& sessionNumber) override;
    void addStatusListener(const std::string& name, std::shared_ptr<IStatusClient> client) override;
    void removeStatusListener(std::shared_ptr<IStatusClient> client) override;
    void initializeAfterLowPower() override;
    std::string getFirmwareVersion() override;
    std::string getDriverVersion() override;
    void resetBoard() override;

private:
    Board();

    std::shared_ptr<BoardState> state_;
    mutable std::mutex mutex_;  // guards the members below
    std::vector<std::pair<std::string, std::shared_ptr<IStatusClient>>> listeners_;
    int nextSessionNumber_ = 1;
    int resets_ = 0;
    bool registered_ = false;
};

}  // namespace example

#endif  // PELTO_EXAMPLE_BOARD_H
