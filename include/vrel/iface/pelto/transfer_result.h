// TransferResult: the outcome of a transfer, its flat form and its text.
#ifndef VREL_IFACE_PELTO_TRANSFER_RESULT_H
#define VREL_IFACE_PELTO_TRANSFER_RESULT_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>

#include <iosfwd>
#include <string>

namespace vrel::iface::pelto {

enum TransferResult : int {
    TRANSFERRESULT_OK = 0,
    TRANSFERRESULT_FAILED_RESET_REQUIRED = 1,
};

// The identity on the number: values outside the enumerators pass unchanged.
PELTO_API pelto_transfer_result_t ConvertTransferResult_TO_pelto_transfer_result_t(TransferResult result);
PELTO_API TransferResult Convertpelto_transfer_result_t_TO_TransferResult(pelto_transfer_result_t result);

// The enumerator's name, or "unknown TransferResult", inserted as one string.
PELTO_API std::ostream& operator<<(std::ostream& os, const TransferResult& result);

// Parsing: only the specialisation for TransferResult exists.
template <class T>
T FromString(const std::string& text);

// The enumerator named exactly by text. Any other text is reported through the
// diagnostics library ("Value is not a TransferResult: <text>") and gives
// TRANSFERRESULT_OK.
template <>
PELTO_API TransferResult FromString<TransferResult>(const std::string& text);

// Parses the stream's whole buffer, whatever has been read from it, and leaves
// its read position alone. A text that names no enumerator is reported as by
// FromString, stores TRANSFERRESULT_OK and sets failbit.
PELTO_API std::istream& operator>>(std::istringstream& is, TransferResult& result);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_TRANSFER_RESULT_H
