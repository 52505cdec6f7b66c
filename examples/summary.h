// The end of the job: what every part counted, checked against the job and
// each side against the other, and printed.
#ifndef PELTO_EXAMPLE_SUMMARY_H
#define PELTO_EXAMPLE_SUMMARY_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "counts.h"
#include "job_file.h"
#include "output.h"

namespace example {

struct ClientRun {
    std::string name;
    std::optional<Counts> counts;  // empty when it gave none
    bool killed = false;           // on purpose, mid-job: its counts are those it had then
};

struct JobRun {
    const Job& job;
    bool acrossProcesses;
    std::optional<Counts> board;                  // the board's own counts
    std::map<std::string, Counts> boardByClient;  // the board's tally of each client
    std::vector<ClientRun> clients;
};

// Prints the summary and checks it; the number of checks that failed, each
// printed as a failure.
int summarize(const JobRun& run, const Output& output);

// "Every step happened as expected.", or how many checks failed; the exit
// status that goes with it. A part run by hand ends with its own.
int verdict(const Output& output, int failedChecks);
// Whether a line is one that verdict writes: the launcher gives the job's
// verdict, not its parts'.
bool isVerdictLine(const std::string& line);

}  // namespace example

#endif  // PELTO_EXAMPLE_SUMMARY_H
