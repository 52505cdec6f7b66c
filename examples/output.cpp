// Whole lines, and progress that rewrites its line only on a terminal.
#include "output.h"

#include <stdio.h>
#include <unistd.h>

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

std::string reportSentence(const std::string& tag, int code, const std::string& message, const std::string& function,
                           const std::string& file, int line) {
    const std::string who = tag == "PELTO.TRANSPORT" ? "The transport" : tag == "PELTO" ? "The library" : tag;
    return who + " reports: " + message + " (report " + std::to_string(code) + ", from " + function + "() in " + file +
           ":" + std::to_string(line) + ").";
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
