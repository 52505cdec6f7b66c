// The account the parts of the job print: whole lines, from any thread, each
// after the marker of the part it comes from when parts share one output.
#ifndef PELTO_EXAMPLE_OUTPUT_H
#define PELTO_EXAMPLE_OUTPUT_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace example {

// "board      | ": what goes before each line of a part that shares its output.
std::string marker(const std::string& part);

// Writes prefix, text and a newline as one line, and flushes it.
void printLine(std::FILE* stream, const std::string& prefix, const std::string& text);

// How this process tells diagnostics reports: as sentences, with the source
// position that made each only when `sourcePositions` (--source-positions),
// and with the transport's C fields in the words of the command line
// (`words`: {"tls_trusted_ca", "--client-ca"}, ...). Set once, before any
// thread that reports starts.
struct ReportStyle {
    bool sourcePositions = false;
    std::vector<std::pair<std::string, std::string>> words;
};
void setReportStyle(ReportStyle style);

// A diagnostics report told as a sentence: "The transport reports: <message>
// (report <code>).", or with source positions "... (report <code>, from
// <function>() in <file>:<line>)."
std::string reportSentence(const std::string& tag, int code, const std::string& message, const std::string& function,
                           const std::string& file, int line);
// The same for a report as quar.sds writes it on one line, "<file>:<line>:
// <function> [<tag>] <code>: <message>"; any other line as it is.
std::string asSentence(const std::string& line);

// Once per process: from now on, what this process writes to stderr (the
// stdio stream, as quar.sds writes its reports) goes out line by line through
// asSentence. What is written to descriptor 2 directly (a sanitizer's report)
// is not touched.
void tellReportsAsSentences();

// Lines of one part: the account on standard output, failures on standard error.
class Output {
public:
    explicit Output(std::string prefix = {}) : prefix_(std::move(prefix)) {}

    void line(const std::string& text) const { printLine(stdout, prefix_, text); }
    void failure(const std::string& text) const { printLine(stderr, prefix_, "FAILED: " + text); }
    const std::string& prefix() const { return prefix_; }

private:
    std::string prefix_;
};

// How many bitmaps a client has transferred. On a terminal, one line rewritten
// in place; otherwise a line at every tenth of the job and at its end.
class Progress {
public:
    explicit Progress(const Output& output);
    void show(int done, int total);

private:
    const Output& output_;
    const bool terminal_;
    int lastTenth_ = 0;
};

}  // namespace example

#endif  // PELTO_EXAMPLE_OUTPUT_H
