// Call names from the flat lists, counts lines, and what a client should count.
#include "counts.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <sstream>

namespace example {

namespace {

struct CallEntry {
    const char* type;       // "transfer_client"
    const char* operation;  // "chunk_write_completed"
};
#define EXAMPLE_CALL_ENTRY(type, operation, ...) {#type, #operation},
#define EXAMPLE_CALLS_OF_TYPE(type, Name) PELTO_OPERATIONS_##type(EXAMPLE_CALL_ENTRY)
constexpr CallEntry kCalls[] = {PELTO_OBJECT_TYPES(EXAMPLE_CALLS_OF_TYPE)};
static_assert(sizeof kCalls / sizeof kCalls[0] == JOB_CALL_COUNT);

struct TypeEntry {
    const char* type;  // "transfer_client"
    const char* Name;  // "TransferClient"
};
#define EXAMPLE_TYPE_ENTRY(type, Name) {#type, #Name},
constexpr TypeEntry kTypes[] = {PELTO_OBJECT_TYPES(EXAMPLE_TYPE_ENTRY)};

// "chunk_write_completed" -> "chunkWriteCompleted"
std::string camelCase(const char* snake) {
    std::string camel;
    for (bool upper = false; *snake != '\0'; ++snake) {
        if (*snake == '_') {
            upper = true;
            continue;
        }
        camel += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*snake))) : *snake;
        upper = false;
    }
    return camel;
}

std::array<std::string, JOB_CALL_COUNT> makeCallNames() {
    std::array<std::string, JOB_CALL_COUNT> names;
    for (std::size_t call = 0; call < names.size(); ++call) {
        for (const TypeEntry& type : kTypes) {
            if (std::strcmp(type.type, kCalls[call].type) == 0) {
                names[call] = std::string("I") + type.Name + "::" + camelCase(kCalls[call].operation);
            }
        }
    }
    return names;
}

}  // namespace

const std::string& callName(job_call call) {
    static const std::array<std::string, JOB_CALL_COUNT> names = makeCallNames();
    return names[call];
}

bool towardsBoard(job_call call) {
    const char* const type = kCalls[call].type;
    return std::strcmp(type, "transfer") == 0 || std::strcmp(type, "session") == 0 || std::strcmp(type, "bitmap") == 0;
}

std::string countsLine(const std::string& who, const Counts& counts) {
    std::string line = std::string(kCountsWord) + " " + who;
    for (const auto& [name, value] : counts) line += " " + name + "=" + std::to_string(value);
    return line;
}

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
        if (error != std::errc() || stop != end) return false;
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
    counts[key::aborted] = report.calls[JOB_CALL_bitmap__abort];
    counts[key::repeats] = report.repeats;
    counts[key::failures] = report.failures;
    if (report.lost_board != 0) counts[key::lostBoard] = 1;
    if (report.reconnects != 0) counts[key::reconnects] = report.reconnects;
    if (report.bitmaps_lost != 0) counts[key::bitmapsLost] = report.bitmaps_lost;
    return counts;
}

Counts expectedClientCounts(const Job& job) {
    long bitmaps = 0, chunks = 0, accepted = 0, transfers = 0, aborted = 0, repeats = 0;
    for (const job_bitmap& bitmap : job.bitmaps) {
        const long attempts = Job::failsFirst(bitmap) ? 2 : 1;
        bitmaps += attempts;
        repeats += attempts - 1;
        if (bitmap.abort_after != 0) {
            ++aborted;
            chunks += bitmap.abort_after;
            accepted += bitmap.abort_after;
        } else {
            transfers += attempts;
            chunks += attempts * (bitmap.chunks + bitmap.chunks_past_end);
            accepted += attempts * bitmap.chunks;
        }
    }
    const auto name = [](job_call call) { return callName(call); };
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
    if (const std::optional<bool> agree = board.valuesAgree()) counts[key::valuesAgree] = *agree ? 1 : 0;
    return counts;
}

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
