// The main job: a simulated board and two clients in one process, talking
// through the flat interface pelto.common.
//   board/          the transfer server: ITransfer, ISession and IBitmap in C++
//   cpp_client.cpp  a client against the object interface
//   c_client.c      a client in plain C against the flat interface
//   job.h           the job both clients send
// It prints what each client sends and hears, then compares what each client
// counted with what the board counted, and exits non-zero on any difference.
//
// Usage: pelto_example [--bitmaps N] [--chunks M]
// Without options it runs a small job and prints every step; with them, a job
// of that size with one progress line.
#include <pelto/testing.h>
#include <vrel/iface/pelto/pelto_tostring.h>

#include <charconv>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "board/board.h"
#include "c_client.h"
#include "cpp_client.h"

namespace {

using example::Board;
using example::ClientTally;

constexpr const char* kUsage = "usage: pelto_example [--bitmaps N] [--chunks M]  (N and M from 1 to 10000)";
constexpr int kMaxCount = 10000;

struct Options {
    int bitmaps = 2;
    int chunks = 3;
    bool verbose = true;  // no options given
};

// Empty when the arguments are not understood.
std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        int* target = flag == "--bitmaps" ? &options.bitmaps : flag == "--chunks" ? &options.chunks : nullptr;
        if (target == nullptr || i + 1 >= argc) return std::nullopt;
        const char* const text = argv[i + 1];
        const char* const end = text + std::strlen(text);
        const auto [stop, error] = std::from_chars(text, end, *target);
        if (error != std::errc() || stop != end || *target < 1 || *target > kMaxCount) return std::nullopt;
        options.verbose = false;
    }
    return options;
}

// One line for the whole run, rewritten after every transferred bitmap.
struct Progress {
    int bitmaps = 0;
    int cppDone = 0;
    int cDone = 0;

    void show() const {
        std::cout << "\r  bitmaps transferred: C++ client " << cppDone << '/' << bitmaps << ", C client " << cDone
                  << '/' << bitmaps << std::flush;
    }
};

void cppProgress(void* context, int done) {
    auto& progress = *static_cast<Progress*>(context);
    progress.cppDone = done;
    progress.show();
}

void cProgress(void* context, int done) {
    auto& progress = *static_cast<Progress*>(context);
    progress.cDone = done;
    progress.show();
}

// Counts and prints the checks that fail.
class Checks {
public:
    void operator()(bool ok, const std::string& what) {
        if (ok) return;
        ++failed_;
        std::cout << std::flush;
        std::cerr << "FAILED: " << what << '\n';
    }
    int failed() const { return failed_; }

private:
    int failed_ = 0;
};

// What a client counted against what the board counted, and against the job.
void compare(Checks& check, const std::string& who, const job_report& seen, const ClientTally& board,
             const Options& options) {
    const int bitmaps = options.bitmaps;
    const int chunks = options.bitmaps * options.chunks;
    const int refused = seen.chunks_out_of_range;
    const std::string prefix = who + ": ";
    check(seen.session_number > 0 && board.sessions == 1, prefix + "one session, and the board opened one");
    check(seen.bitmaps_created == bitmaps && board.bitmaps == bitmaps,
          prefix + "every bitmap created, as the board counted");
    check(seen.chunks_sent == chunks + refused && seen.chunks_handled == seen.chunks_sent,
          prefix + "every chunk sent, and its monitor told");
    check(seen.chunks_accepted == chunks && board.chunksAccepted == chunks,
          prefix + "every chunk in range accepted, as the board counted");
    check(board.chunksRefused == refused && seen.chunks_handled - seen.chunks_accepted == refused,
          prefix + "only the chunks past the end refused");
    check(seen.chunk_notices == chunks, prefix + "a chunkWriteCompleted for every accepted chunk");
    check(seen.bitmaps_prepared == bitmaps && board.bitmapsPrepared == bitmaps,
          prefix + "every bitmap prepared, as the board counted");
    check(seen.transfers_completed == bitmaps && seen.transfers_ok == bitmaps && board.transfersOk == bitmaps &&
              board.transfersFailed == 0,
          prefix + "every transfer completed with TRANSFERRESULT_OK, as the board counted");
    check(seen.connected == 2 && seen.disconnected == 1,
          prefix + "the status listener heard connected, then disconnected and connected around the reset");
    check(board.listenersAdded == 1 && board.listenersRemoved == 1, prefix + "the listener added and removed");
    check(std::string(seen.firmware_version) == Board::kFirmwareVersion &&
              std::string(seen.driver_version) == Board::kDriverVersion,
          prefix + "the board's versions");
}

std::string pair(int client, int board) { return std::to_string(client) + " / " + std::to_string(board); }

void summaryRow(const std::string& who, const job_report& seen, const ClientTally& board) {
    std::ostringstream results;
    results << seen.transfers_ok << " x " << vrel::iface::pelto::TRANSFERRESULT_OK;
    const int others = seen.transfers_completed - seen.transfers_ok;
    if (others != 0) results << ", " << others << " other";
    std::cout << "  " << std::left << std::setw(12) << who << std::setw(10)
              << pair(seen.session_number > 0 ? 1 : 0, board.sessions) << std::setw(15)
              << pair(seen.bitmaps_created, board.bitmaps) << std::setw(17)
              << pair(seen.chunks_accepted, board.chunksAccepted) << std::setw(9)
              << pair(seen.chunks_handled - seen.chunks_accepted, board.chunksRefused) << std::setw(15)
              << pair(seen.transfers_completed, board.transfersOk + board.transfersFailed) << results.str() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << kUsage << '\n';
        return 0;
    }
    const std::optional<Options> parsed = parse(argc, argv);
    if (!parsed) {
        std::cerr << kUsage << '\n';
        return 2;
    }
    const Options options = *parsed;

    std::cout << "A simulated board and two clients in one process, through pelto.common: " << options.bitmaps
              << " bitmap(s) of " << options.chunks << " chunk(s) per client\n";
    std::shared_ptr<Board> board = Board::start();
    std::cout << "board       registered as the transfer server (ITransfer::RegisterServer)\n";

    Progress progress;
    progress.bitmaps = options.bitmaps;
    job_options job{options.bitmaps, options.chunks, options.verbose ? 1 : 0, nullptr, &progress};

    if (options.verbose) {
        std::cout << "\nThe C++ client, through the object interface. Only the transfer object is a proxy;\n"
                     "the session and the bitmaps arrive as the board's own objects, and the client's\n"
                     "listeners and monitors reach the board as themselves.\n";
    } else {
        progress.show();
    }
    job.progress = options.verbose ? nullptr : cppProgress;
    const job_report cpp = example::runCppClient(job);

    if (options.verbose) {
        std::cout << "\nThe C client, through the flat interface. Its status client, transfer client and\n"
                     "monitors are flat objects of its own, which reach the board as proxies.\n";
    }
    job.progress = options.verbose ? nullptr : cProgress;
    job_report c{};
    c_client_run(&job, &c);
    if (!options.verbose) std::cout << '\n';

    board->stop();
    std::cout << (options.verbose ? "\n" : "")
              << "board       worker joined, server withdrawn (ITransfer::UnregisterServer)\n";
    ClientTally cppTally = board->tally(example::kCppClientName);
    ClientTally cTally = board->tally(C_CLIENT_NAME);
    const int resets = board->resets();
    board.reset();

    Checks check;
    compare(check, "C++ client", cpp, cppTally, options);
    compare(check, "C client", c, cTally, options);
    check(resets == 2, "the board was reset once by each client");
    const bool sameBitmapInfo = cppTally.firstBitmapInfo && cTally.firstBitmapInfo &&
                                *cppTally.firstBitmapInfo == *cTally.firstBitmapInfo;
    const bool sameTransferInfo = cppTally.firstTransferInfo && cTally.firstTransferInfo &&
                                  *cppTally.firstTransferInfo == *cTally.firstTransferInfo;
    check(sameBitmapInfo, "the board received equal BitmapInfo from both clients");
    check(sameTransferInfo, "the board received equal TransferInfo from both clients");
    for (ClientTally* tally : {&cppTally, &cTally}) {  // each value owns a flat value
        tally->firstBitmapInfo.reset();
        tally->firstTransferInfo.reset();
    }

    // Everything is released and the server withdrawn: no flat object may be
    // left. The count comes from the stand-in's testing facilities.
    const pelto::testing::LiveCounts alive = pelto::testing::liveCounts();
    check(alive.total() == 0, "no flat object left alive");

    std::cout << "\nSummary: what each client counted / what the board counted\n"
              << "  " << std::left << std::setw(12) << "" << std::setw(10) << "sessions" << std::setw(15)
              << "bitmaps" << std::setw(17) << "chunks accepted" << std::setw(9) << "refused" << std::setw(15)
              << "transfers" << "results\n";
    summaryRow("C++ client", cpp, cppTally);
    summaryRow("C client", c, cTally);
    std::cout << "  status: the C++ listener heard connected " << cpp.connected << "x, disconnected "
              << cpp.disconnected << "x; the C listener connected " << c.connected << "x, disconnected "
              << c.disconnected << "x; board resets: " << resets << '\n'
              << "  the C client's flat values arrived equal to the C++ client's values: "
              << (sameBitmapInfo && sameTransferInfo ? "yes" : "no") << '\n'
              << "  flat objects alive at the end: " << alive.total();
    if (alive.total() != 0) std::cout << " (" << alive << ')';
    std::cout << '\n';

    const int failures = cpp.failures + c.failures + check.failed();
    if (failures == 0) {
        std::cout << "Every step happened as expected.\n";
        return 0;
    }
    std::cout << failures << " step(s) did not happen as expected.\n";
    return 1;
}
