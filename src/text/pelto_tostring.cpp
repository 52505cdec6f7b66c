// Text forms: ToString of every type, and TransferResult's output, parsing and input.
#include <quar/sds.h>
#include <vrel/iface/pelto/pelto_tostring.h>

#include <istream>
#include <ostream>
#include <sstream>

namespace vrel::iface::pelto {

namespace {

// Turns the interface's types into text, and text back into a TransferResult. Every ToString
// specialization goes through streamed, so its text is whatever the type's operator<< writes.
// Reading goes through parse, which FromString and operator>> share; they differ in how a failure
// shows. The two name constants serve both output and parsing, so a name that is written can be
// read back.
constexpr const char* kOkName = "TRANSFERRESULT_OK";
constexpr const char* kFailedResetRequiredName = "TRANSFERRESULT_FAILED_RESET_REQUIRED";

// The enumerator that text names exactly, case and blanks included. Any other
// text is reported to the diagnostics library, as the argument of "%s" only,
// and gives TRANSFERRESULT_OK.
bool parse(const std::string& text, TransferResult& result) {
    // The comparison covers the full length of the string, so "transferresult_ok" and
    // "TRANSFERRESULT_OK " with a blank at its end both fall through to the report.
    if (text == kOkName) {
        result = TRANSFERRESULT_OK;
        return true;
    }
    if (text == kFailedResetRequiredName) {
        result = TRANSFERRESULT_FAILED_RESET_REQUIRED;
        return true;
    }
    const quar_sds_report_t report = quar_sds_fatal(1, 11504, "Value is not a TransferResult: %s", text.c_str());
    // The function name in the log is fixed, so a failure that began in operator>> is logged under
    // FromString too.
    quar_sds_log(__FILE__, __LINE__, "vrel::iface::pelto::FromString", "PELTO", report);
    // The result is written on failure as well, so a caller's variable that held
    // TRANSFERRESULT_FAILED_RESET_REQUIRED does not keep it after a bad text.
    result = TRANSFERRESULT_OK;
    return false;
}

// Each call has a stream of its own with default formatting, so no flags carry over from one value
// to the next.
template <class T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const TransferResult& result) {
    switch (result) {
        case TRANSFERRESULT_OK: return os << kOkName;
        case TRANSFERRESULT_FAILED_RESET_REQUIRED: return os << kFailedResetRequiredName;
    }
    // Reached by a number outside the enumerators, such as one cast from an int. parse does not
    // accept this text, so it cannot be read back. With no default case in the switch, a compiler
    // can warn when a new enumerator is not handled.
    return os << "unknown TransferResult";
}

template <>
TransferResult FromString<TransferResult>(const std::string& text) {
    TransferResult result = TRANSFERRESULT_OK;
    parse(text, result);
    return result;
}

// failbit after a text that names no enumerator, so that a caller can tell a
// failed parse from TRANSFERRESULT_OK.
std::istream& operator>>(std::istringstream& is, TransferResult& result) {
    // str() gives the whole buffer, not the next word, so the stream must hold the name and
    // nothing else.
    if (!parse(is.str(), result)) is.setstate(std::ios_base::failbit);
    return is;
}

// A shared_ptr is written as the address that get() holds.
template <>
std::string ToString<int>(const int& value) {
    return streamed(value);
}
// Default precision is six significant digits: 3.14159265 becomes "3.14159", so the text may not
// give back the same double.
template <>
std::string ToString<double>(const double& value) {
    return streamed(value);
}
// Without boolalpha the text is "1" or "0", not "true" or "false".
template <>
std::string ToString<bool>(const bool& value) {
    return streamed(value);
}
template <>
std::string ToString<std::string>(const std::string& value) {
    return streamed(value);
}
template <>
std::string ToString<std::shared_ptr<IBitmap>>(const std::shared_ptr<IBitmap>& value) {
    return streamed(value);
}
template <>
std::string ToString<std::shared_ptr<ISession>>(const std::shared_ptr<ISession>& value) {
    return streamed(value);
}
template <>
std::string ToString<std::shared_ptr<IStatusClient>>(const std::shared_ptr<IStatusClient>& value) {
    return streamed(value);
}
template <>
std::string ToString<std::shared_ptr<ITransfer>>(const std::shared_ptr<ITransfer>& value) {
    return streamed(value);
}
template <>
std::string ToString<std::shared_ptr<ITransferClient>>(const std::shared_ptr<ITransferClient>& value) {
    return streamed(value);
}
template <>
std::string ToString<std::shared_ptr<IWriteChunkMonitor>>(const std::shared_ptr<IWriteChunkMonitor>& value) {
    return streamed(value);
}
template <>
std::string ToString<BitmapInfo>(const BitmapInfo& value) {
    return streamed(value);
}
template <>
std::string ToString<CalibrationInfo>(const CalibrationInfo& value) {
    return streamed(value);
}
template <>
std::string ToString<CmykCurves>(const CmykCurves& value) {
    return streamed(value);
}
template <>
std::string ToString<Coordinates>(const Coordinates& value) {
    return streamed(value);
}
template <>
std::string ToString<Curve>(const Curve& value) {
    return streamed(value);
}
template <>
std::string ToString<InkLimitInfo>(const InkLimitInfo& value) {
    return streamed(value);
}
template <>
std::string ToString<TransferInfo>(const TransferInfo& value) {
    return streamed(value);
}
template <>
std::string ToString<TransferResult>(const TransferResult& value) {
    return streamed(value);
}

}  // namespace vrel::iface::pelto
