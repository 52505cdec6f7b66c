// The job description: its text form (job.txt), read into the bitmaps of
// job.h, and the job that --bitmaps and --chunks make instead.
//
// One bitmap a line; '#' starts a comment:
//   bitmap <pixels per scanline>x<scanlines> chunks <n> [past-end <k>] expect <TransferResult name>
//   bitmap <pixels per scanline>x<scanlines> chunks <n> [past-end <k>] abort-after <k>
// Every bitmap has a size of its own: the board, which reads the job too,
// knows a bitmap by its size.
#ifndef PELTO_EXAMPLE_JOB_FILE_H
#define PELTO_EXAMPLE_JOB_FILE_H

#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "job.h"

namespace example {

struct Job {
    std::string source;  // the file, or the options that made it
    std::vector<job_bitmap> bitmaps;

    job_description description() const { return {bitmaps.data(), static_cast<int>(bitmaps.size())}; }
    // Whether a bitmap's first transfer is to fail, so that it is sent twice.
    static bool failsFirst(const job_bitmap& bitmap) { return bitmap.abort_after == 0 && bitmap.expected_result != 0; }
    // The sizes (pixels per scanline, scanlines) of the bitmaps whose first
    // transfer the board fails.
    std::set<std::pair<int, int>> failingSizes() const;
    // The writeChunk calls one client makes, repeats included.
    long chunksPerClient() const;
};

// Reads a job description. Empty when it is not one, with `error` saying
// where and why ("job.txt:3: ..."). A result name that is not a
// TransferResult is also reported by the library's diagnostics.
std::optional<Job> readJob(std::istream& text, const std::string& source, std::string& error);
// The job and its faults name the file by `path`.
std::optional<Job> readJobFile(const std::string& path, std::string& error);

// job.txt as the build found it, and its name in the source tree: built into
// the program, so that an installed one has its default job too.
extern const char* const kDefaultJobText;
extern const char* const kDefaultJobName;

// `bitmaps` bitmaps of `chunks` chunks of 64 scanlines each, every transfer
// expected to succeed.
Job generatedJob(int bitmaps, int chunks);

}  // namespace example

#endif  // PELTO_EXAMPLE_JOB_FILE_H
