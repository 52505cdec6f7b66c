// Reading the job description; the grammar is in job_file.h.
#include "job_file.h"

#include <vrel/iface/pelto/pelto_tostring.h>

#include <charconv>
#include <fstream>
#include <istream>
#include <map>
#include <sstream>
#include <tuple>

namespace example {

using vrel::iface::pelto::FromString;
using vrel::iface::pelto::ToString;
using vrel::iface::pelto::TransferResult;

namespace {

// Upper bounds for the numbers in a job line, each inclusive. They are passed to number as its
// highest value, so a larger figure is reported as a fault of its line.
constexpr int kMaxPixels = 100000;
constexpr int kMaxScanlines = 1000000;
constexpr int kMaxChunks = 100000;
constexpr int kMaxPastEnd = 100;
constexpr int kGeneratedPixels = 4960;  // an A4 page's width at 600 dpi
constexpr int kGeneratedScanlinesPerChunk = 64;

// A fault in one line: thrown by the line's reader, caught in readJob.
struct LineFault {
    // Holds the reason alone, without a position: the readers below don't know their line, so
    // readJob puts the source and line number in front.
    std::string why;
};

// The whole text must be the number: from_chars skips no blanks and takes no plus sign, and
// stopping short of the end is refused, so "12a" gives nothing. A value too large for int gives
// nothing either. "-3" does parse, and is left to the range check in number.
std::optional<int> wholeNumber(const std::string& text) {
    int value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// Both bounds are inclusive. Text that is no number and a number out of range end in the same
// fault, which names the key and the range.
int number(const std::string& key, const std::string& text, int lowest, int highest) {
    const std::optional<int> value = wholeNumber(text);
    if (!value || *value < lowest || *value > highest) {
        throw LineFault{key + " '" + text + "': not a whole number from " + std::to_string(lowest) + " to " +
                        std::to_string(highest)};
    }
    return *value;
}

// "4960x192"
std::pair<int, int> size(const std::string& text) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) {
        throw LineFault{"'" + text + "' is not a size: <pixels per scanline>x<scanlines>, such as 4960x192"};
    }
    // Splits at the first x, so "4960x192x2" leaves "192x2" for the scanlines and is refused
    // there. The braces evaluate in order: with both halves wrong, the width is the one reported.
    return {number("pixels per scanline", text.substr(0, x), 1, kMaxPixels),
            number("scanlines", text.substr(x + 1), 1, kMaxScanlines)};
}

// FromString reports a name that is no TransferResult through the
// diagnostics library and gives TRANSFERRESULT_OK; only a name that reads back
// as itself is one.
int transferResult(const std::string& name) {
    const TransferResult result = FromString<TransferResult>(name);
    if (ToString(result) != name) {
        throw LineFault{"'" + name + "' is not a TransferResult (reported above): TRANSFERRESULT_OK or " +
                        "TRANSFERRESULT_FAILED_RESET_REQUIRED"};
    }
    return static_cast<int>(result);
}

job_bitmap bitmapLine(std::istringstream& words) {
    std::string sizeText;
    if (!(words >> sizeText)) throw LineFault{"'bitmap' needs a size, such as 4960x192"};
    // Starts at all zeros, which is what a line means by leaving out past-end or abort-after.
    job_bitmap bitmap{};
    std::tie(bitmap.pixels_per_scanline, bitmap.scanlines) = size(sizeText);

    // The pairs are collected before any is judged, so they may come in any order although the
    // checks below depend on one another.
    std::map<std::string, std::string> given;
    for (std::string key; words >> key;) {
        if (key != "chunks" && key != "past-end" && key != "expect" && key != "abort-after") {
            throw LineFault{"unknown word '" + key + "': chunks, past-end, expect or abort-after"};
        }
        std::string value;
        if (!(words >> value)) throw LineFault{"'" + key + "' needs a value"};
        if (!given.emplace(key, value).second) throw LineFault{"'" + key + "' is given twice"};
    }
    const auto find = [&given](const char* key) -> const std::string* {
        const auto found = given.find(key);
        return found != given.end() ? &found->second : nullptr;
    };

    const std::string* const chunks = find("chunks");
    if (chunks == nullptr) throw LineFault{"'chunks' is missing: how many chunks carry the scanlines"};
    // No more chunks than scanlines: a bitmap of 10 scanlines takes 1 to 10 chunks.
    bitmap.chunks = number("chunks", *chunks, 1, std::min(bitmap.scanlines, kMaxChunks));
    if (const std::string* pastEnd = find("past-end"))
        bitmap.chunks_past_end = number("past-end", *pastEnd, 0, kMaxPastEnd);

    const std::string* const expect = find("expect");
    const std::string* const abortAfter = find("abort-after");
    // True when both are given and when neither is.
    if ((expect == nullptr) == (abortAfter == nullptr)) {
        throw LineFault{"give one of 'expect <TransferResult>' and 'abort-after <chunks>'"};
    }
    if (expect != nullptr) {
        bitmap.expected_result = transferResult(*expect);
    } else {
        if (bitmap.chunks_past_end != 0) throw LineFault{"'past-end' goes with 'expect': an aborted bitmap ends early"};
        // Tested before the range below, which for a single chunk would run from 1 to 0.
        if (bitmap.chunks < 2) throw LineFault{"'abort-after' needs a bitmap of two chunks at least"};
        // At least one chunk stays unsent: with 4 chunks, abort-after may be 1 to 3.
        bitmap.abort_after = number("abort-after", *abortAfter, 1, bitmap.chunks - 1);
    }
    return bitmap;
}

}  // namespace

std::set<std::pair<int, int>> Job::failingSizes() const {
    std::set<std::pair<int, int>> sizes;
    for (const job_bitmap& bitmap : bitmaps) {
        if (failsFirst(bitmap)) sizes.emplace(bitmap.pixels_per_scanline, bitmap.scanlines);
    }
    return sizes;
}

long Job::chunksPerClient() const {
    long chunks = 0;
    for (const job_bitmap& bitmap : bitmaps) {
        // An aborted bitmap counts only the chunks before its abort. With 4 chunks and 1 past the
        // end, an attempt makes 5 calls, and 10 in all if the first transfer is to fail.
        const long perAttempt = bitmap.abort_after != 0 ? bitmap.abort_after : bitmap.chunks + bitmap.chunks_past_end;
        chunks += perAttempt * (failsFirst(bitmap) ? 2 : 1);
    }
    return chunks;
}

std::optional<Job> readJob(std::istream& text, const std::string& source, std::string& error) {
    Job job{source, {}};
    std::map<std::pair<int, int>, int> lineOfSize;
    int lineNumber = 0;
    for (std::string line; std::getline(text, line);) {
        // Counted before blank and comment lines are skipped, so that faults name the line as an
        // editor shows it.
        ++lineNumber;
        // Without a '#', find gives npos and substr keeps the whole line.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string first;
        if (!(words >> first)) continue;
        try {
            if (first != "bitmap") throw LineFault{"a line starts with 'bitmap', not '" + first + "'"};
            const job_bitmap bitmap = bitmapLine(words);
            // emplace leaves an existing entry alone, so on a repeated size earlier still points
            // to the line that had it first.
            const auto [earlier, added] =
                lineOfSize.emplace(std::make_pair(bitmap.pixels_per_scanline, bitmap.scanlines), lineNumber);
            if (!added) {
                throw LineFault{"line " + std::to_string(earlier->second) +
                                " has a bitmap of this size already; the board knows a bitmap by its size"};
            }
            job.bitmaps.push_back(bitmap);
        } catch (const LineFault& fault) {
            // The first fault ends the reading, and the bitmaps read so far are dropped with the
            // job.
            error = source + ":" + std::to_string(lineNumber) + ": " + fault.why;
            return std::nullopt;
        }
    }
    if (job.bitmaps.empty()) {
        error = source + ": no bitmaps in the job";
        return std::nullopt;
    }
    return job;
}

std::optional<Job> readJobFile(const std::string& path, std::string& error) {
    std::ifstream file(path);
    if (!file) {
        error = path + ": cannot be read";
        return std::nullopt;
    }
    return readJob(file, path, error);
}

Job generatedJob(int bitmaps, int chunks) {
    Job job{std::to_string(bitmaps) + " bitmap(s) of " + std::to_string(chunks) + " chunk(s)", {}};
    for (int i = 0; i < bitmaps; ++i) {
        // In the order of job_bitmap's fields: 3 chunks make 192 scanlines. The closing zeros mean
        // no chunks past the end, no abort and no failing first transfer, so failingSizes is empty
        // for such a job.
        job.bitmaps.push_back({kGeneratedPixels, chunks * kGeneratedScanlinesPerChunk, chunks, 0, 0, 0});
    }
    return job;
}

}  // namespace example
