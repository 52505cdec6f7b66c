// The summary: two tables and the checks behind them.
#include "summary.h"

#include <algorithm>

namespace example {

namespace {

// A name that was not counted reads as 0, so it agrees with an expected 0. Where a missing count
// must not pass for a zero, the callers ask count() first, as checkBoard does for served and
// valuesAgree.
long valueOf(const Counts& counts, const std::string& name) {
    const auto found = counts.find(name);
    return found != counts.end() ? found->second : 0;
}

// Counts and prints the checks that fail.
class Checks {
public:
    // Keeps a reference, so the Output must outlive the Checks; summarize holds both for its whole
    // run.
    explicit Checks(const Output& output) : output_(output) {}

    // The message comes as a callable that runs only when the check fails, and before this call
    // returns. Passing checks build no strings, and the callers' lambdas may capture loop
    // variables by reference.
    template <class What>
    void operator()(bool ok, What what) {
        if (ok) return;
        ++failed_;
        output_.failure(what());
    }
    int failed() const { return failed_; }

private:
    const Output& output_;
    int failed_ = 0;
};

using Row = std::vector<std::string>;

// Columns as wide as their widest cell, two blanks apart.
void printTable(const Output& output, const std::vector<Row>& rows) {
    std::vector<std::size_t> widths;
    for (const Row& row : rows) {
        // Rows may differ in length: the widths grow to the longest row seen so far, new columns
        // starting at 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    for (const Row& row : rows) {
        std::string line = "  ";
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // A cell of 2 characters in a column 5 wide gets 5 - 2 + 2 = 5 blanks, so the next
            // column starts 7 characters after this one did. The last cell of a row gets none,
            // which leaves no trailing blanks.
            if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
        }
        output.line(line);
    }
}

// What the summary compares between a client and the board's tally of it.
struct Column {
    // The name under which both the client and the board keep the count; the title serves as the
    // table heading and in the failure message.
    const char* key;
    const char* title;
};
// The heading row and each client's row walk this array in the same order, so an entry added here
// gains its column and its check together.
constexpr Column kColumns[] = {
    {key::sessions, "sessions"},     {key::bitmaps, "bitmaps"},          {key::chunksAccepted, "chunks accepted"},
    {key::chunksRefused, "refused"}, {key::transfersOk, "transfers ok"}, {key::transfersFailed, "failed"},
    {key::aborted, "aborted"},
};

void compareWithBoard(const JobRun& run, Checks& check, const Output& output) {
    output.line("What each client counted / what the board counted for it:");
    std::vector<Row> rows{{""}};
    for (const Column& column : kColumns) rows[0].push_back(column.title);
    for (const ClientRun& client : run.clients) {
        const auto found = run.boardByClient.find(client.name);
        // A client the board has no tally of is compared as if the board had counted nothing: each
        // of its non-zero counts then fails. The same holds the other way round for a client that
        // gave no counts.
        const Counts board = found != run.boardByClient.end() ? found->second : Counts{};
        const Counts seen = client.counts.value_or(Counts{});
        Row row{client.name + (client.killed ? " (killed)" : "")};
        for (const Column& column : kColumns) {
            const long mine = valueOf(seen, column.key);
            const long theirs = valueOf(board, column.key);
            row.push_back(std::to_string(mine) + " / " + std::to_string(theirs));
            // Killed clients are held to this too: what they had counted when they were killed
            // must equal the board's tally. With 3 bitmaps against 2, the cell reads "3 / 2" and
            // the check fails.
            check(mine == theirs, [&] {
                return client.name + ": " + column.title + " " + std::to_string(mine) + ", the board counted " +
                       std::to_string(theirs);
            });
        }
        rows.push_back(row);
    }
    printTable(output, rows);
    if (valueOf(expectedClientCounts(run.job), key::repeats) > 0) {
        output.line("  (bitmaps counts every createBitmap: a bitmap sent again after a reset counts again)");
    }
}

// A client that ran the whole job against what the job makes it do, and what
// the board should hold of it at the end.
void checkFinishedClient(const JobRun& run, const ClientRun& client, Checks& check) {
    // Needs a client with counts; summarize handles one without before it comes here.
    const Counts& seen = *client.counts;
    const Counts job = expectedClientCounts(run.job);
    // Goes by the names the job expects, so a count under any other name is not looked at in this
    // loop.
    for (const auto& [name, expected] : job) {
        const long counted = valueOf(seen, name);
        // The init-captures copy the structured bindings into the lambda, because C++17 does not
        // let a lambda capture them directly.
        check(counted == expected, [&, name = name, expected = expected] {
            return client.name + ": " + name + " " + std::to_string(counted) + ", the job makes it " +
                   std::to_string(expected);
        });
    }
    // Every reset tells disconnected, then connected; adding the listener told connected.
    const long connected = valueOf(seen, callName(JOB_CALL_status_client__connected));
    const long disconnected = valueOf(seen, callName(JOB_CALL_status_client__disconnected));
    const long resets = valueOf(seen, callName(JOB_CALL_transfer__reset_board));
    // One reset of its own gives connected 2 and disconnected 1; a reset by the other client
    // meanwhile gives 3 and 2. Both satisfy 3 == 2 + 1 and 2 >= 1, which is why disconnected may
    // exceed the client's own resets but not fall below them.
    check(connected == disconnected + 1 && disconnected >= resets, [&] {
        return client.name + ": its status listener heard connected " + std::to_string(connected) +
               " and disconnected " + std::to_string(disconnected) + " times, with " + std::to_string(resets) +
               " reset(s) of its own";
    });
    // In a single process the clients share it with the board, and checkBoard's check of the live
    // objects covers them.
    if (run.acrossProcesses) {
        check(valueOf(seen, key::alive) == 0, [&] { return client.name + ": flat objects left alive at its end"; });
    }

    const auto found = run.boardByClient.find(client.name);
    const Counts board = found != run.boardByClient.end() ? found->second : Counts{};
    // One session opened and closed, one listener added and removed, nothing left over. Failures
    // on request must match the repeats the job asks for. With no tally at all, the entries that
    // expect 1 fail while those that expect 0 pass.
    const Counts atTheEnd{{key::sessionsClosed, 1},
                          {key::sessionsLeftOpen, 0},
                          {key::bitmapsUnfinished, 0},
                          {key::listenersAdded, 1},
                          {key::listenersRemoved, 1},
                          {key::listenersLeft, 0},
                          {key::failedOnRequest, valueOf(job, key::repeats)}};
    for (const auto& [name, expected] : atTheEnd) {
        const long counted = valueOf(board, name);
        check(counted == expected, [&, name = name, expected = expected] {
            return "the board's " + name + " of " + client.name + ": " + std::to_string(counted) + ", expected " +
                   std::to_string(expected);
        });
    }
}

// A client killed mid-job: the board let go of everything it held.
void checkKilledClient(const JobRun& run, const ClientRun& client, Checks& check, const Output& output) {
    const auto found = run.boardByClient.find(client.name);
    const Counts board = found != run.boardByClient.end() ? found->second : Counts{};
    const long open = valueOf(board, key::sessionsLeftOpen);
    const long unfinished = valueOf(board, key::bitmapsUnfinished);
    const long listeners = valueOf(board, key::listenersLeft);
    output.line(client.name + " was killed mid-job, on purpose: the board let go of its " + std::to_string(open) +
                " open session(s), " + std::to_string(unfinished) + " unfinished bitmap(s) and " +
                std::to_string(listeners) + " status listener(s)");
    // The exact state of a client stopped in the middle: its session open and not closed, one
    // bitmap begun, its listener still added. A missing tally reads as zeros and fails here.
    check(open == 1 && valueOf(board, key::sessionsClosed) == 0 && unfinished == 1 && listeners == 1, [&] {
        return "the board should have let go of the killed " + client.name +
               "'s one open session, one unfinished bitmap and one status listener";
    });
    // Its counts are not held against the whole job, which it could not finish; only the steps it
    // did take must have succeeded.
    check(valueOf(*client.counts, key::failures) == 0,
          [&] { return client.name + ": steps failed before it was killed"; });
}

// Every operation, counted at both of its ends. Calls the board made to a
// killed client's objects after it died reached nobody.
void compareCalls(const JobRun& run, Checks& check, const Output& output) {
    // A board without counts reads as zeros here, so each operation the clients counted fails,
    // besides the failure checkBoard reports.
    const Counts board = run.board.value_or(Counts{});
    const bool killed = std::any_of(run.clients.begin(), run.clients.end(), [](const auto& c) { return c.killed; });
    output.line(std::string("Every operation, counted by its caller and by its callee") +
                (run.acrossProcesses ? " in their processes:" : ":"));
    std::vector<Row> rows{{"", "operation"}};
    for (const ClientRun& client : run.clients) rows[0].push_back(client.name);
    rows[0].push_back("board");
    std::vector<std::string> unused;
    bool killedClientTold = false;
    // Relies on the job_call values running from 0 up to JOB_CALL_COUNT without gaps.
    for (int call = 0; call < JOB_CALL_COUNT; ++call) {
        const std::string& name = callName(job_call(call));
        const bool toBoard = towardsBoard(job_call(call));
        Row row{toBoard ? "client -> board" : "board -> client", name};
        long clients = 0;
        for (const ClientRun& client : run.clients) {
            const long counted = valueOf(client.counts.value_or(Counts{}), name);
            clients += counted;
            row.push_back(std::to_string(counted));
        }
        const long atBoard = valueOf(board, name);
        row.push_back(std::to_string(atBoard));
        rows.push_back(row);
        // Calls towards the board must match exactly. Towards the clients, the board may be ahead
        // if one was killed: 7 at the board against 4 + 2 at the clients passes then, but fails
        // when no client was killed, and 5 against 6 fails in either case.
        check(atBoard == clients || (!toBoard && killed && atBoard > clients), [&] {
            return name + ": the clients counted " + std::to_string(clients) + ", the board " + std::to_string(atBoard);
        });
        killedClientTold |= !toBoard && killed && atBoard > clients;
        // Unused means that neither end counted it; a call counted at one end alone is a mismatch
        // for the check above.
        if (atBoard == 0 && clients == 0) unused.push_back(name);
    }
    printTable(output, rows);
    if (valueOf(board, callName(JOB_CALL_transfer__reset_board)) > 0) {
        output.line("  (IStatusClient: a listener hears connected when it is added, and disconnected and connected at");
        output.line("  every reset while it listens, its own client's and the other client's)");
    }
    if (killedClientTold) {
        output.line("  (board -> client: the board counts what it told the killed client's objects after that client");
        output.line("  halted and counted no more, as the other client's reset told its listener)");
    }
    if (unused.empty()) {
        output.line(std::string("Every operation of every interface crossed ") +
                    (run.acrossProcesses ? "between the processes" : "the flat interface") + ", in its direction.");
    } else {
        std::string line = "Not used by this job:";
        for (const std::string& name : unused) line += " " + name;
        output.line(line);
    }
}

void checkBoard(const JobRun& run, Checks& check) {
    check(run.board.has_value(), [] { return "the board gave no counts"; });
    // Without counts the one failure above is all that can be said, and the lines below
    // dereference them.
    if (!run.board) return;
    const Counts& board = *run.board;
    check(valueOf(board, key::refusedInLowPower) == 0,
          [] { return "the board refused a session in low power: a client did not wake it first"; });
    // Checked only if the board reported it: valueOf would turn a missing entry into 0 and so into
    // a failure. The same goes for served below.
    if (board.count(key::valuesAgree) != 0) {
        check(valueOf(board, key::valuesAgree) == 1,
              [] { return "the board received different BitmapInfo or TransferInfo from the clients"; });
    }
    if (board.count(key::served) != 0) {
        check(valueOf(board, key::served) == 1, [] { return "the board's clients did not come and go in time"; });
    }
    check(valueOf(board, key::alive) == 0, [] { return "flat objects left alive where the board ran"; });
}

}  // namespace

namespace {
// Shared by verdict, which writes these texts, and isVerdictLine, which recognises them, so a
// change of wording reaches both.
constexpr const char* kAllAsExpected = "Every step happened as expected.";
constexpr const char* kChecksFailed = " check(s) failed: see the lines marked FAILED.";
}  // namespace

// The exit status is 1 however many checks failed; the number itself goes into the line. A count
// used as the status could be cut to its low 8 bits on POSIX, where 256 would read as success.
int verdict(const Output& output, int failedChecks) {
    if (failedChecks == 0) {
        output.line(kAllAsExpected);
        return 0;
    }
    output.line(std::to_string(failedChecks) + kChecksFailed);
    return 1;
}

bool isVerdictLine(const std::string& line) {
    if (line == kAllAsExpected) return true;
    // For "3 check(s) failed: ..." the first non-digit is at 1, and everything from there on must
    // equal the shared text. Position 0 means no number in front, and npos an empty line or digits
    // alone; neither is a verdict.
    const std::size_t digits = line.find_first_not_of("0123456789");
    return digits != 0 && digits != std::string::npos && line.compare(digits, std::string::npos, kChecksFailed) == 0;
}

// A board that gave up on its clients at its bound, or a client that lost its
// board, ended the job where it was: one failure that says how far each client
// came stands for the tables, whose every row would repeat it.
bool endedEarly(const JobRun& run, Checks& check) {
    // The board gave up only if it reported served as 0; a board without that entry, or without
    // counts, is left to the ordinary checks.
    const bool boardGaveUp = run.board && run.board->count(key::served) != 0 && valueOf(*run.board, key::served) == 0;
    const std::string total = std::to_string(valueOf(expectedClientCounts(run.job), key::bitmaps));
    std::string clients;
    for (const ClientRun& client : run.clients) {
        // A client without counts cannot say that it lost the board, so it is passed over here; if
        // nothing else ended the job early, summarize reports it.
        if (!client.counts || valueOf(*client.counts, key::lostBoard) == 0) continue;
        clients += (clients.empty() ? "" : ", ") + client.name + " lost the board with " +
                   std::to_string(valueOf(*client.counts, key::bitmaps)) + " of " + total + " bitmap(s) created";
    }
    if (!boardGaveUp && clients.empty()) return false;
    // One failing check whatever the number of clients named, so summarize returns 1 for a job
    // that ended early.
    check(false, [&] {
        std::string line = "the job ended early";
        if (boardGaveUp) line += ": the board gave up on its clients at its bound";
        if (!clients.empty()) line += (boardGaveUp ? "; " : ": ") + clients;
        return line;
    });
    return true;
}

// Runs the checks from the general to the particular: an early end replaces everything else,
// otherwise come the clients against the board, each client against the job, each operation at
// both ends, and last the board itself. A single Checks passes through them all and gathers the
// number returned.
int summarize(const JobRun& run, const Output& output) {
    Checks check(output);
    printLine(stdout, "", "");  // a blank line before the summary, of no part
    output.line("Summary of " + run.job.source);
    if (endedEarly(run, check)) return check.failed();
    compareWithBoard(run, check, output);
    for (const ClientRun& client : run.clients) {
        // The order of these tests matters: both functions below dereference the counts, and a
        // killed client's partial counts would fail against the whole job.
        if (!client.counts) {
            check(false, [&] { return client.name + " gave no counts"; });
        } else if (client.killed) {
            checkKilledClient(run, client, check, output);
        } else {
            checkFinishedClient(run, client, check);
        }
    }
    compareCalls(run, check, output);
    checkBoard(run, check);

    // Only reports the comparison, and only when the board made one; checkBoard has already
    // counted a disagreement as a failure.
    if (run.board && run.board->count(key::valuesAgree) != 0) {
        output.line(std::string("The C client's flat values arrived equal to the C++ client's values: ") +
                    (valueOf(*run.board, key::valuesAgree) == 1 ? "yes" : "no"));
    }
    std::string alive =
        run.acrossProcesses ? "Flat objects alive at the end of each process:" : "Flat objects alive at the end:";
    // A question mark stands for a part that gave no counts, so that it is not mistaken for one
    // with 0 objects alive.
    alive += " board " + (run.board ? std::to_string(valueOf(*run.board, key::alive)) : std::string("?"));
    if (run.acrossProcesses) {
        for (const ClientRun& client : run.clients) {
            // Killed is tested first because such a client's counts date from mid-job, when a
            // number of live objects says nothing about its end.
            alive += ", " + client.name + " " +
                     (client.killed   ? std::string("killed")
                      : client.counts ? std::to_string(valueOf(*client.counts, key::alive))
                                      : std::string("?"));
        }
    }
    output.line(alive);
    return check.failed();
}

}  // namespace example
