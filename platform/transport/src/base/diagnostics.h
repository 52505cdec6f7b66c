// The transport's diagnostics reports, one line each through quar.sds.
#ifndef PELTO_TRANSPORT_DIAGNOSTICS_H
#define PELTO_TRANSPORT_DIAGNOSTICS_H

#include <kj/exception.h>
#include <kj/string.h>
#include <quar/sds.h>

#include <exception>
#include <string>

namespace pelto::transport {

// Message codes of the reports.
enum ReportCode : int {
    kServeFailed = 11601,
    kConnectFailed = 11602,
    kConnectionLost = 11603,
    kCallFailed = 11604,
    kMisuse = 11605,
    kCallRefused = 11606,      // a call from a peer, refused before it ran
    kContained = 11607,        // what a task threw, reported in place of a caller
    kUnauthenticated = 11608,  // a server any host that reaches it may call
    kCertificateEnds = 11609,  // a server's own certificate has expired or expires soon
};

// What an exception says, whatever its type: a kj::Exception's description,
// a std::exception's what().
inline std::string describe(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const kj::Exception& exception) {
        return exception.getDescription().cStr();
    } catch (const std::exception& exception) {
        return exception.what();
    } catch (...) {
        return "an exception";
    }
}

}  // namespace pelto::transport

// An exception whose description is the text of its arguments alone (KJ's own
// macros add the name of each argument), for what travels to a peer.
#define PELTO_TRANSPORT_EXCEPTION(type, ...) \
    ::kj::Exception(::kj::Exception::Type::type, __FILE__, __LINE__, ::kj::str(__VA_ARGS__))

#define PELTO_TRANSPORT_REPORT(code, ...) \
    quar_sds_log(__FILE__, __LINE__, __func__, "PELTO.TRANSPORT", quar_sds_fatal(1, (code), __VA_ARGS__))

#endif  // PELTO_TRANSPORT_DIAGNOSTICS_H
