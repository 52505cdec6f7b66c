// The transport's diagnostics reports, one line each through quar.sds.
#ifndef PELTO_TRANSPORT_DIAGNOSTICS_H
#define PELTO_TRANSPORT_DIAGNOSTICS_H

#include <quar/sds.h>

namespace pelto::transport {

// Message codes of the reports.
enum ReportCode : int {
    kServeFailed = 11601,
    kConnectFailed = 11602,
    kConnectionLost = 11603,
    kCallFailed = 11604,
    kMisuse = 11605,
};

}  // namespace pelto::transport

#define PELTO_TRANSPORT_REPORT(code, ...) \
    quar_sds_log(__FILE__, __LINE__, __func__, "PELTO.TRANSPORT", quar_sds_fatal(1, (code), __VA_ARGS__))

#endif  // PELTO_TRANSPORT_DIAGNOSTICS_H
