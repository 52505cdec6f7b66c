// What each part of the job counted, by name, and the line in which a part
// hands its counts to the process that started it.
//
// A client counts every call it makes of the board's operations and every call
// of its own that it hears, and the steps of the job; the board counts every
// call it hears and makes, and per client what it did for it. The names of the
// calls come from the flat lists: "ITransfer::openSession", ...
#ifndef PELTO_EXAMPLE_COUNTS_H
#define PELTO_EXAMPLE_COUNTS_H

#include <map>
#include <string>

#include "board/board.h"
#include "job.h"
#include "job_file.h"

namespace example {

using Counts = std::map<std::string, long>;

// "ITransfer::openSession", ..., "IStatusClient::disconnected".
const std::string& callName(job_call call);
// Calls of the service's interfaces (the board's) go from a client to the
// board, those of the callback interfaces from the board to a client.
bool towardsBoard(job_call call);

// The line "counts <who> key=value ...": every part prints its own at its
// end, and the process that started it reads it back.
inline constexpr const char* kCountsWord = "counts";
std::string countsLine(const std::string& who, const Counts& counts);
// False for a line that is not a counts line.
bool readCountsLine(const std::string& line, std::string& who, Counts& counts);

// The names under which the summary compares a client with the board.
namespace key {
inline constexpr const char* sessions = "sessions";
inline constexpr const char* bitmaps = "bitmaps";
inline constexpr const char* chunksAccepted = "chunks_accepted";
inline constexpr const char* chunksRefused = "chunks_refused";
inline constexpr const char* transfersOk = "transfers_ok";
inline constexpr const char* transfersFailed = "transfers_failed";
inline constexpr const char* aborted = "aborted";
inline constexpr const char* repeats = "repeats";
inline constexpr const char* failures = "failures";
inline constexpr const char* alive = "alive";           // flat objects alive in the process at its end
inline constexpr const char* lostBoard = "lost_board";  // 1 when the client lost its board and stopped
// With --reconnect: the boards a client went on with, and the bitmaps it had
// created for a line a lost board cut short (the line went again from its start).
inline constexpr const char* reconnects = "reconnects";
inline constexpr const char* bitmapsLost = "bitmaps_lost";
// The board's alone.
inline constexpr const char* sessionsClosed = "sessions_closed";
inline constexpr const char* sessionsLeftOpen = "sessions_left_open";
inline constexpr const char* bitmapsUnfinished = "bitmaps_unfinished";
inline constexpr const char* failedOnRequest = "transfers_failed_on_request";
inline constexpr const char* listenersAdded = "listeners_added";
inline constexpr const char* listenersRemoved = "listeners_removed";
inline constexpr const char* listenersLeft = "listeners_left";
inline constexpr const char* refusedInLowPower = "sessions_refused_in_low_power";
inline constexpr const char* valuesAgree = "values_agree";  // 1, 0, or absent with fewer than two clients
inline constexpr const char* served = "served";             // 1 when its clients came and went within the bound
}  // namespace key

Counts clientCounts(const job_report& report);
// What a client that ran the whole job counted; the status notices are left
// out, as they depend on the other clients' resets.
Counts expectedClientCounts(const Job& job);

// The board's counts: its calls and what it refused (`board`), and per client
// what it did (`tally`).
Counts boardCounts(const Board& board);
Counts tallyCounts(const ClientTally& tally);

}  // namespace example

#endif  // PELTO_EXAMPLE_COUNTS_H
