// Testing facilities of the in-process diagnostics library.
#ifndef QUAR_SDS_TESTING_H
#define QUAR_SDS_TESTING_H

#include <cstddef>
#include <string>
#include <vector>

namespace quar::sds::testing {

struct Report {
    int severity = 0;
    int code = 0;
    std::string message;  // the format with its arguments
    std::string file;
    int line = 0;
    std::string function;
    std::string tag;
};

// While capturing, quar_sds_log records reports instead of writing them.
void startCapture();                // clears and switches on
std::vector<Report> stopCapture();  // switches off and returns what was recorded
std::size_t capturedReports();      // how many are recorded so far
// Reports made by quar_sds_fatal and not yet logged.
long pendingReports();

}  // namespace quar::sds::testing

#endif  // QUAR_SDS_TESTING_H
