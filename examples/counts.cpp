// Call names from the flat lists, counts lines, and what a client should count.
#include "counts.h"

#include <pelto/common_lists.h>

#include <charconv>
#include <sstream>
#include <vector>

namespace example {

namespace {

// Each call's name and direction, in the order of job_call.
struct CallEntry {
    std::string name;  // "ITransfer::openSession"
    // Taken from the side of the whole interface, so calls of one interface share the same value.
    bool towardsBoard;
};

// Ops is deduced from the List argument, and the comma fold appends one entry per operation, left
// to right, so the list's order becomes the order of the entries.
template <class H, class... Ops>
void addCalls(std::vector<CallEntry>& calls, pelto::lists::List<Ops...>) {
    using Traits = pelto::lists::ObjectTraits<H>;
    ((calls.push_back(
         {std::string("I") + Traits::Name + "::" + Ops::Name, Traits::side == pelto::lists::Side::Service})),
     ...);
}

std::vector<CallEntry> makeCalls() {
    std::vector<CallEntry> calls;
// The Operations{} object carries only types, from which addCalls deduces the operations; the
// macro ignores whatever else the type list passes for a type.
#define EXAMPLE_ADD_CALLS(type, ...) \
    addCalls<pelto_##type##_t>(calls, pelto::lists::ObjectTraits<pelto_##type##_t>::Operations{});
    PELTO_OBJECT_TYPES(EXAMPLE_ADD_CALLS)
#undef EXAMPLE_ADD_CALLS
    return calls;
}

// An entry is found by position alone: the order of the flat lists has to match the values of
// job_call, or counts appear under the wrong names.
const CallEntry& entryOf(job_call call) {
    // Built once, on first use, and never changed afterwards, so the references callName hands out
    // stay valid.
    static const std::vector<CallEntry> calls = makeCalls();
    // at() throws std::out_of_range for a value that has no entry.
    return calls.at(static_cast<std::size_t>(call));
}

}  // namespace

const std::string& callName(job_call call) { return entryOf(call).name; }

bool towardsBoard(job_call call) { return entryOf(call).towardsBoard; }

// The map yields its keys sorted: who "a" with bitmaps 3 and aborted 1 gives "counts a aborted=1
// bitmaps=3". The reader splits at whitespace, so who must be a single word.
std::string countsLine(const std::string& who, const Counts& counts) {
    std::string line = std::string(kCountsWord) + " " + who;
    for (const auto& [name, value] : counts) line += " " + name + "=" + std::to_string(value);
    return line;
}

// Use counts only after true: a malformed pair ends the reading with the pairs before it already
// stored, while a line with another first word leaves counts untouched.
bool readCountsLine(const std::string& line, std::string& who, Counts& counts) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first != kCountsWord || !(words >> who)) return false;
    counts.clear();
    for (std::string word; words >> word;) {
        const std::size_t equals = word.find('=');
        if (equals == std::string::npos) return false;
        long value = 0;
        const char* const end = word.data() + word.size();
        const auto [stop, error] = std::from_chars(word.data() + equals + 1, end, value);
        // Refuses an empty value, one that overflows long, and trailing characters, as in
        // "bitmaps=3x".
        if (error != std::errc() || stop != end) return false;
        // When a name comes twice, the later value wins.
        counts[word.substr(0, equals)] = value;
    }
    return true;
}

Counts clientCounts(const job_report& report) {
    Counts counts;
    for (int call = 0; call < JOB_CALL_COUNT; ++call) counts[callName(job_call(call))] = report.calls[call];
    counts[key::sessions] = report.sessions;
    counts[key::bitmaps] = report.bitmaps;
    counts[key::chunksAccepted] = report.chunks_accepted;
    counts[key::chunksRefused] = report.chunks_refused;
    counts[key::transfersOk] = report.transfers_ok;
    counts[key::transfersFailed] = report.transfers_failed;
    // The report has no counter of its own for aborts, so the abort calls stand in.
    counts[key::aborted] = report.calls[JOB_CALL_bitmap__abort];
    counts[key::repeats] = report.repeats;
    counts[key::failures] = report.failures;
    // These three keys appear only when nonzero, so a run that kept its board lacks them, just as
    // the expected counts do.
    if (report.lost_board != 0) counts[key::lostBoard] = 1;
    if (report.reconnects != 0) counts[key::reconnects] = report.reconnects;
    if (report.bitmaps_lost != 0) counts[key::bitmapsLost] = report.bitmaps_lost;
    return counts;
}

// Assumes one board throughout: one session, one listener added and removed, no failures.
Counts expectedClientCounts(const Job& job) {
    long bitmaps = 0, chunks = 0, accepted = 0, transfers = 0, aborted = 0, repeats = 0;
    for (const job_bitmap& bitmap : job.bitmaps) {
        // A bitmap that fails first is sent twice, the second time after a reset, so each repeat
        // also means one failed transfer and one resetBoard call.
        const long attempts = Job::failsFirst(bitmap) ? 2 : 1;
        bitmaps += attempts;
        repeats += attempts - 1;
        // An aborted bitmap stops after abort_after chunks, all of them accepted; it is neither
        // prepared nor closed, so it adds nothing to transfers.
        if (bitmap.abort_after != 0) {
            ++aborted;
            chunks += bitmap.abort_after;
            accepted += bitmap.abort_after;
        } else {
            transfers += attempts;
            // Chunks past the end are written and refused on each attempt. With 4 chunks, 1 past
            // the end and a first failure: 10 written, 8 accepted, 2 refused.
            chunks += attempts * (bitmap.chunks + bitmap.chunks_past_end);
            accepted += attempts * bitmap.chunks;
        }
    }
    const auto name = [](job_call call) { return callName(call); };
    // The monitor hears of every chunk, but chunkWriteCompleted follows only the accepted ones.
    Counts counts{
        {name(JOB_CALL_transfer__open_session), 1},
        {name(JOB_CALL_transfer__add_status_listener), 1},
        {name(JOB_CALL_transfer__remove_status_listener), 1},
        {name(JOB_CALL_transfer__initialize_after_low_power), 1},
        {name(JOB_CALL_transfer__get_firmware_version), 1},
        {name(JOB_CALL_transfer__get_driver_version), 1},
        {name(JOB_CALL_transfer__reset_board), repeats},
        {name(JOB_CALL_session__create_bitmap), bitmaps},
        {name(JOB_CALL_session__subscribe), 1},
        {name(JOB_CALL_session__unsubscribe), 1},
        {name(JOB_CALL_session__close), 1},
        {name(JOB_CALL_bitmap__write_chunk), chunks},
        {name(JOB_CALL_bitmap__close), transfers},
        {name(JOB_CALL_bitmap__prepare_for_transfer), transfers},
        {name(JOB_CALL_bitmap__abort), aborted},
        {name(JOB_CALL_write_chunk_monitor__write_chunk_handled), chunks},
        {name(JOB_CALL_transfer_client__chunk_write_completed), accepted},
        {name(JOB_CALL_transfer_client__bitmap_prepared), transfers},
        {name(JOB_CALL_transfer_client__transfer_completed), transfers},
        {key::sessions, 1},
        {key::bitmaps, bitmaps},
        {key::chunksAccepted, accepted},
        {key::chunksRefused, chunks - accepted},
        {key::transfersOk, transfers - repeats},
        {key::transfersFailed, repeats},
        {key::aborted, aborted},
        {key::repeats, repeats},
        {key::failures, 0},
    };
    return counts;
}

Counts boardCounts(const Board& board) {
    Counts counts;
    for (int call = 0; call < JOB_CALL_COUNT; ++call) counts[callName(job_call(call))] = board.calls(job_call(call));
    counts[key::refusedInLowPower] = board.sessionsRefusedInLowPower();
    // The condition tests whether there is an answer at all, so a disagreement is stored as 0 and
    // not left out.
    if (const std::optional<bool> agree = board.valuesAgree()) counts[key::valuesAgree] = *agree ? 1 : 0;
    return counts;
}

// Zeros are kept, so every key listed here is present for each client.
Counts tallyCounts(const ClientTally& tally) {
    return {
        {key::sessions, tally.sessions},
        {key::sessionsClosed, tally.sessionsClosed},
        {key::sessionsLeftOpen, tally.sessionsLeftOpen},
        {key::bitmaps, tally.bitmaps},
        {key::bitmapsUnfinished, tally.bitmapsUnfinished},
        {key::chunksAccepted, tally.chunksAccepted},
        {key::chunksRefused, tally.chunksRefused},
        {key::transfersOk, tally.transfersOk},
        {key::transfersFailed, tally.transfersFailed},
        {key::failedOnRequest, tally.transfersFailedOnRequest},
        {key::aborted, tally.aborted},
        {key::listenersAdded, tally.listenersAdded},
        {key::listenersRemoved, tally.listenersRemoved},
        {key::listenersLeft, tally.listenersLeft},
    };
}

}  // namespace example
