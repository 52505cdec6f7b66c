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

// A part the launcher started ends with it, however the launcher ends (a
// SIGKILL too), and the launcher's folder goes with the last of its parts.
// The launcher names itself to its parts in this environment variable, as
// its process id.
inline constexpr const char* kLauncherVariable = "PELTO_EXAMPLE_LAUNCHER";
// In a part the launcher started: the part gets SIGTERM when the launcher
// ends; a client then ends at once, the board stops as it does on SIGTERM.
// Ends the process when the launcher has already gone. Elsewhere nothing.
void followLauncher(Part part);
// In a part the launcher started, once the launcher has gone: removes its
// folder, this part's working folder, if nothing is left in it.
void leaveLaunchersFolder();
// Whether the launcher started this part: then the launcher's summary judges
// what the part counted.
bool startedByLauncher();

int runBoard(const Options& options, const Job& job);
int runClient(const Options& options, const Job& job);
int runOneProcess(const Options& options, const Job& job);
// `program` is this program, started again for each part.
int runLauncher(const Options& options, const Job& job, const std::string& program);

}  // namespace example

#endif  // PELTO_EXAMPLE_PARTS_H
