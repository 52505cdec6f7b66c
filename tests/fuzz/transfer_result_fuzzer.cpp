// FromString<TransferResult> and operator>> on any text: the two enumerator
// names parse without a report, every other text gives TRANSFERRESULT_OK with
// exactly one report (the text as an argument, never as the format), >> sets
// failbit exactly then and leaves the read position alone, and the printed name
// of a result parses back to it.
#include <quar/sds_testing.h>
#include <vrel/iface/pelto/pelto_tostring.h>
#include <vrel/iface/pelto/transfer_result.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vrel::iface::pelto;

// Prints only the length, since the text can hold arbitrary bytes, then aborts so that libFuzzer
// keeps the input.
[[noreturn]] void broken(const char* what, const std::string& text) {
    std::fprintf(stderr, "transfer_result_fuzzer: %s (text of %zu bytes)\n", what, text.size());
    std::abort();
}

void expect(bool condition, const char* what, const std::string& text) {
    if (!condition) broken(what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Compares the full length, so a name followed by a NUL byte counts as a bad text.
    const bool isOk = text == "TRANSFERRESULT_OK";
    const bool isFailed = text == "TRANSFERRESULT_FAILED_RESET_REQUIRED";
    const bool named = isOk || isFailed;
    const TransferResult expected = isFailed ? TRANSFERRESULT_FAILED_RESET_REQUIRED : TRANSFERRESULT_OK;

    // One capture spans both parses, which is why a bad text must yield two reports below.
    quar::sds::testing::startCapture();
    const TransferResult parsed = FromString<TransferResult>(text);

    std::istringstream stream(text);
    // Starting midway (8 for the 17 bytes of TRANSFERRESULT_OK) shows that >> parses the whole
    // text wherever the read position stands, and makes a moved position visible.
    const auto position = static_cast<std::streamoff>(size / 2);
    stream.seekg(position);
    // Starts as the opposite of the expected result, so an operator>> that never writes it is
    // caught.
    TransferResult read = isFailed ? TRANSFERRESULT_OK : TRANSFERRESULT_FAILED_RESET_REQUIRED;
    stream >> read;
    const std::vector<quar::sds::testing::Report> reports = quar::sds::testing::stopCapture();

    expect(parsed == expected, "FromString gave another result", text);
    expect(read == expected, "operator>> gave another result", text);
    expect(stream.fail() != named, "failbit does not tell a bad text", text);
    if (named) {
        expect(reports.empty(), "a name was reported", text);
        // Checked for names only: once failbit is set, tellg gives -1 whatever the position.
        expect(stream.tellg() == position, "operator>> moved the read position", text);
    } else {
        expect(reports.size() == 2, "a bad text was not reported once per parse", text);
        // c_str() ends the expected text at its first NUL: the bytes A, NUL, B are reported as A.
        // A percent sign must come through unchanged.
        const std::string message = "Value is not a TransferResult: " + std::string(text.c_str());
        for (const auto& report : reports) {
            expect(report.severity == 1 && report.code == 11504, "report with another severity or code", text);
            expect(report.message == message, "the report's message is not the text as an argument", text);
        }
    }
    expect(quar::sds::testing::pendingReports() == 0, "a report was made and never logged", text);

    // A fresh capture keeps the reports of a bad text out of this check. A bad text parsed to
    // TRANSFERRESULT_OK, so the round trip runs for every input.
    quar::sds::testing::startCapture();
    const bool roundTrips = FromString<TransferResult>(ToString(parsed)) == parsed;
    const bool quiet = quar::sds::testing::stopCapture().empty();
    expect(roundTrips && quiet, "the printed name does not parse back quietly", text);
    return 0;
}
