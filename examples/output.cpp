// Whole lines, reports as sentences, and progress that rewrites its line only
// on a terminal.
#include "output.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <regex>
#include <stdexcept>

namespace example {

namespace {
constexpr std::size_t kMarkerWidth = 10;  // "cpp-client"
}

std::string marker(const std::string& part) {
    std::string text = part;
    if (text.size() < kMarkerWidth) text.append(kMarkerWidth - text.size(), ' ');
    return text + " | ";
}

namespace {
ReportStyle style;  // set before any thread reports
}  // namespace

void setReportStyle(ReportStyle given) { style = std::move(given); }

std::string reportSentence(const std::string& tag, int code, const std::string& message, const std::string& function,
                           const std::string& file, int line) {
    const std::string who = tag == "PELTO.TRANSPORT" ? "The transport" : tag == "PELTO" ? "The library" : tag;
    std::string text = message;
    for (const auto& [field, word] : style.words) {
        for (std::size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + word.size())) {
            text.replace(at, field.size(), word);
        }
    }
    std::string sentence = who + " reports: " + text + " (report " + std::to_string(code);
    if (style.sourcePositions) sentence += ", from " + function + "() in " + file + ":" + std::to_string(line);
    return sentence + ").";
}

std::string asSentence(const std::string& line) {
    // The first " [tag] code: " after "file:line: " ends the function; the
    // message may hold anything.
    static const std::regex report(R"(^(.+?):([0-9]+): ([^\[]*) \[([^\]]*)\] (-?[0-9]+): (.*)$)");
    std::smatch parts;
    if (!std::regex_match(line, parts, report)) return line;
    try {
        return reportSentence(parts[4], std::stoi(parts[5]), parts[6], parts[3], parts[1], std::stoi(parts[2]));
    } catch (const std::out_of_range&) {
        return line;  // a number too large for a report's
    }
}

namespace {

// The stream that takes stderr's place: whole lines go to the stream it
// replaced, each through asSentence. glibc calls it under the stream's own
// lock, which the sanitizers do not see; the mutex says the same to them.
struct SentencesOut {
    std::FILE* out;
    std::mutex mutex;     // guards pending
    std::string pending;  // a line not yet ended
};

// Under the stream's mutex: writes out the lines pending, and with `end` the
// rest as a line of its own.
void writeLines(SentencesOut& stream, bool end) {
    if (end && !stream.pending.empty() && stream.pending.back() != '\n') stream.pending += '\n';
    for (std::size_t at; (at = stream.pending.find('\n')) != std::string::npos;) {
        const std::string line = asSentence(stream.pending.substr(0, at)) + "\n";
        stream.pending.erase(0, at + 1);
        std::fwrite(line.data(), 1, line.size(), stream.out);
    }
    std::fflush(stream.out);
}

ssize_t writeSentences(void* cookie, const char* data, std::size_t size) {
    auto& stream = *static_cast<SentencesOut*>(cookie);
    const std::lock_guard<std::mutex> lock(stream.mutex);
    stream.pending.append(data, size);
    writeLines(stream, false);
    return static_cast<ssize_t>(size);
}

int closeSentences(void* cookie) {
    auto& stream = *static_cast<SentencesOut*>(cookie);
    const std::lock_guard<std::mutex> lock(stream.mutex);
    writeLines(stream, true);
    return 0;
}

}  // namespace

void tellReportsAsSentences() {
    // Never freed: reports made by static destructors at exit still go out.
    // Held here as well as by the stream, where a leak checker may not look.
    static auto* const cookie = new SentencesOut{stderr, {}, {}};
    cookie_io_functions_t functions{};
    functions.write = writeSentences;
    functions.close = closeSentences;
    std::FILE* const sentences = ::fopencookie(cookie, "w", functions);
    if (sentences == nullptr) return;  // reports go out as quar.sds writes them
    std::setvbuf(sentences, nullptr, _IOLBF, 0);
    // glibc's stdin, stdout and stderr are variables a program may set.
    stderr = sentences;
}

// Under the stream's lock, so that lines of different threads never mix.
void printLine(std::FILE* stream, const std::string& prefix, const std::string& text) {
    flockfile(stream);
    std::fwrite(prefix.data(), 1, prefix.size(), stream);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
    funlockfile(stream);
}

Progress::Progress(const Output& output) : output_(output), terminal_(::isatty(STDOUT_FILENO) == 1) {}

void Progress::show(int done, int total) {
    const std::string text = "bitmaps transferred: " + std::to_string(done) + "/" + std::to_string(total);
    if (terminal_) {
        flockfile(stdout);
        std::fprintf(stdout, "\r%s%s%s", output_.prefix().c_str(), text.c_str(), done == total ? "\n" : "");
        std::fflush(stdout);
        funlockfile(stdout);
        return;
    }
    const int tenth = static_cast<int>(10L * done / total);
    if (tenth == lastTenth_ && done != total) return;
    lastTenth_ = tenth;
    output_.line(text);
}

}  // namespace example
