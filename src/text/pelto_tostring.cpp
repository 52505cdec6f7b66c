// Text forms: ToString of every type, and TransferResult's output, parsing and input.
#include <vrel/iface/pelto/pelto_tostring.h>

#include <quar/sds.h>

#include <istream>
#include <ostream>
#include <sstream>

namespace vrel::iface::pelto {

namespace {

constexpr const char* kOkName = "TRANSFERRESULT_OK";
constexpr const char* kFailedResetRequiredName = "TRANSFERRESULT_FAILED_RESET_REQUIRED";

// The enumerator that text names exactly, case and blanks included. Any other
// text is reported to the diagnostics library, as the argument of "%s" only,
// and gives TRANSFERRESULT_OK.
bool parse(const std::string& text, TransferResult& result) {
    if (text == kOkName) {
        result = TRANSFERRESULT_OK;
        return true;
    }
    if (text == kFailedResetRequiredName) {
        result = TRANSFERRESULT_FAILED_RESET_REQUIRED;
        return true;
    }
    const quar_sds_report_t report = quar_sds_fatal(1, 11504, "Value is not a TransferResult: %s", text.c_str());
    quar_sds_log(__FILE__, __LINE__, "vrel::iface::pelto::FromString", "PELTO", report);
    result = TRANSFERRESULT_OK;
    return false;
}

template <class T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const TransferResult& result) {
    switch (result) {
        case TRANSFERRESULT_OK:
            return os << kOkName;
        case TRANSFERRESULT_FAILED_RESET_REQUIRED:
            return os << kFailedResetRequiredName;
    }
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
    if (!parse(is.str(), result)) is.setstate(std::ios_base::failbit);
    return is;
}

// A shared_ptr is written as the address that get() holds.
#define PELTO_DEFINE_TO_STRING(T) \
    template <>                   \
    std::string ToString<T>(const T& value) { return streamed(value); }

PELTO_DEFINE_TO_STRING(int)
PELTO_DEFINE_TO_STRING(double)
PELTO_DEFINE_TO_STRING(bool)
PELTO_DEFINE_TO_STRING(std::string)
PELTO_DEFINE_TO_STRING(std::shared_ptr<IBitmap>)
PELTO_DEFINE_TO_STRING(std::shared_ptr<ISession>)
PELTO_DEFINE_TO_STRING(std::shared_ptr<IStatusClient>)
PELTO_DEFINE_TO_STRING(std::shared_ptr<ITransfer>)
PELTO_DEFINE_TO_STRING(std::shared_ptr<ITransferClient>)
PELTO_DEFINE_TO_STRING(std::shared_ptr<IWriteChunkMonitor>)
PELTO_DEFINE_TO_STRING(BitmapInfo)
PELTO_DEFINE_TO_STRING(CalibrationInfo)
PELTO_DEFINE_TO_STRING(CmykCurves)
PELTO_DEFINE_TO_STRING(Coordinates)
PELTO_DEFINE_TO_STRING(Curve)
PELTO_DEFINE_TO_STRING(InkLimitInfo)
PELTO_DEFINE_TO_STRING(TransferInfo)
PELTO_DEFINE_TO_STRING(TransferResult)

}  // namespace vrel::iface::pelto
