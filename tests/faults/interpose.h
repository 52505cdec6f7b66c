// Counted arming of flat-layer failures, through interposers in the test binary
// (interpose.cpp): the component's calls of an interposed flat function reach
// the interposer first, which counts them and arms the flat layer's failure
// injection just before the chosen one.
#ifndef PELTO_TESTS_FAULTS_INTERPOSE_H
#define PELTO_TESTS_FAULTS_INTERPOSE_H

#include <string>

namespace pelto_faults {

bool isInterposed(const std::string& function);

// From now on, the occurrence-th call of function on this thread fails.
void armCounted(const std::string& function, int occurrence);
void disarmCounted();

}  // namespace pelto_faults

#endif  // PELTO_TESTS_FAULTS_INTERPOSE_H
