// The parts of the job, each run by the process the command line chose: the
// board alone (--serve), one client alone (--connect), all three in one process
// (--one-process), or the launcher that starts the board and the two clients
// as processes of their own (the default, launcher.cpp).
#ifndef PELTO_EXAMPLE_PARTS_H
#define PELTO_EXAMPLE_PARTS_H

#include <string>

#include "job_file.h"
#include "options.h"

namespace example {

// The lines by which a part tells the process that started it where it is;
// it ends with its counts line (counts.h) and its verdict (summary.h), which
// the launcher does not pass on: it gives the job's.
inline constexpr const char* kServingLine = "serving at ";
inline constexpr const char* kHaltedLine = "halted mid-job";

int runBoard(const Options& options, const Job& job);
int runClient(const Options& options, const Job& job);
int runOneProcess(const Options& options, const Job& job);
// `program` is this program, started again for each part.
int runLauncher(const Options& options, const Job& job, const std::string& program);

}  // namespace example

#endif  // PELTO_EXAMPLE_PARTS_H
