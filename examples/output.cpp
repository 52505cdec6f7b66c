// Whole lines, and progress that rewrites its line only on a terminal.
#include "output.h"

#include <stdio.h>
#include <unistd.h>

namespace example {

namespace {
constexpr std::size_t kMarkerWidth = 10;  // "cpp-client"
}

std::string marker(const std::string& part) {
    std::string text = part;
    if (text.size() < kMarkerWidth) text.append(kMarkerWidth - text.size(), ' ');
    return text + " | ";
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
