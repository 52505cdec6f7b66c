// The C++ client: drives the transfer server through the object interface
// alone (the public headers and ITransfer::Connect).
#ifndef PELTO_EXAMPLE_CPP_CLIENT_H
#define PELTO_EXAMPLE_CPP_CLIENT_H

#include "job.h"

namespace example {

inline constexpr const char* kCppClientName = "cpp-client";

// Runs the whole job against whatever server Connect reaches and reports what
// the client saw; every unexpected step is printed and counted in failures.
job_report runCppClient(const job_options& options);

}  // namespace example

#endif  // PELTO_EXAMPLE_CPP_CLIENT_H
