// quar.sds: failure reports, written to stderr as one line each, or captured for
// tests.
// Built with hidden visibility; only the public headers' declarations are exported.
#pragma GCC visibility push(default)
#include <quar/sds.h>
#include <quar/sds_testing.h>
#pragma GCC visibility pop

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Carries a failure from where it is raised to where it is logged as one heap object.
// quar_sds_fatal allocates and formats the report; quar_sds_log consumes and deletes it, so a
// handle is logged once and not used afterwards. An atomic counter rises in the first call and
// falls in the second. The capture mutex, shared with the testing functions, guards the choice
// between recording and writing.
struct quar_sds_report {
    int severity;
    int code;
    std::string message;
};

namespace quar::sds::testing {
namespace {

// Relaxed order is enough because the count publishes no other data.
std::atomic<long> pending{0};

// Never destroyed: reports logged by static destructors at exit still work.
struct Capture {
    std::mutex mutex;
    bool on = false;
    std::vector<Report> reports;
};
Capture& capture() {
    static auto* const instance = new Capture;
    return *instance;
}

std::string formatMessage(const char* format, va_list arguments) {
    if (format == nullptr) return {};
    va_list sizing;
    // vsnprintf uses up the list it is given, so measuring runs on a copy and the second pass
    // still has the arguments.
    va_copy(sizing, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, sizing);
    va_end(sizing);
    if (length < 0) return format;  // an encoding error: keep the format itself
    std::string message(static_cast<std::size_t>(length), '\0');
    // The limit counts the terminating NUL: "code %d" with 7 has length 6, and a limit of 6 would
    // drop the 7.
    std::vsnprintf(message.data(), message.size() + 1, format, arguments);
    return message;
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// One line, whatever the message holds.
void appendOnOneLine(std::string& line, const std::string& text) {
    for (const char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
}

}  // namespace

void startCapture() {
    Capture& c = capture();
    const std::lock_guard<std::mutex> lock(c.mutex);
    c.reports.clear();
    c.on = true;
}

std::vector<Report> stopCapture() {
    Capture& c = capture();
    const std::lock_guard<std::mutex> lock(c.mutex);
    c.on = false;
    return std::exchange(c.reports, {});
}

std::size_t capturedReports() {
    Capture& c = capture();
    const std::lock_guard<std::mutex> lock(c.mutex);
    return c.reports.size();
}

long pendingReports() { return pending.load(std::memory_order_relaxed); }

}  // namespace quar::sds::testing

using namespace quar::sds::testing;

quar_sds_report_t quar_sds_fatal(int severity, int code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    auto* const report = new quar_sds_report{severity, code, {}};
    // Formatting can throw on allocation; the report is then freed and the counter, not yet
    // raised, stays correct.
    try {
        report->message = formatMessage(format, arguments);
    } catch (...) {
        va_end(arguments);
        delete report;
        throw;
    }
    va_end(arguments);
    pending.fetch_add(1, std::memory_order_relaxed);
    return report;
}

void quar_sds_log(const char* file, int line, const char* function, const char* tag,
                  quar_sds_report_t report) {
    if (report == nullptr) return;
    pending.fetch_sub(1, std::memory_order_relaxed);
    {
        Capture& c = capture();
        const std::lock_guard<std::mutex> lock(c.mutex);
        // Testing the flag and recording under one lock keeps a report from landing in the list
        // after stopCapture has taken it.
        if (c.on) {
            c.reports.push_back(Report{report->severity, report->code, std::move(report->message),
                                       orEmpty(file), line, orEmpty(function), orEmpty(tag)});
            delete report;
            return;
        }
    }
    // The mutex is released by now, so slow output does not block capture calls. Severity is not
    // written: a.cpp, 7, f, T, code 3 and message x give "a.cpp:7: f [T] 3: x".
    std::string text;
    appendOnOneLine(text, orEmpty(file));
    text += ':';
    text += std::to_string(line);
    text += ": ";
    appendOnOneLine(text, orEmpty(function));
    text += " [";
    appendOnOneLine(text, orEmpty(tag));
    text += "] ";
    text += std::to_string(report->code);
    text += ": ";
    appendOnOneLine(text, report->message);
    text += '\n';
    delete report;
    // One write, so lines from different threads do not interleave.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
