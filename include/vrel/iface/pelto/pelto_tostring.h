// ToString: the one-line text of every type that crosses the object interface.
#ifndef VREL_IFACE_PELTO_PELTO_TOSTRING_H
#define VREL_IFACE_PELTO_PELTO_TOSTRING_H

#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/curve.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/session.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/pelto/transfer.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/pelto/transfer_info.h>
#include <vrel/iface/pelto/transfer_result.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <memory>
#include <string>

namespace vrel::iface::pelto {

// What a fresh default output string stream makes of the value: numbers and
// booleans as the stream writes them (1 and 0 for booleans), strings unchanged,
// interface pointers as the address they hold, values and TransferResult by
// their operator<<. Only the specialisations below exist.
template <class T>
std::string ToString(const T& value);

template <>
PELTO_API std::string ToString<int>(const int& value);
template <>
PELTO_API std::string ToString<double>(const double& value);
template <>
PELTO_API std::string ToString<bool>(const bool& value);
template <>
PELTO_API std::string ToString<std::string>(const std::string& value);
template <>
PELTO_API std::string ToString<std::shared_ptr<IBitmap>>(const std::shared_ptr<IBitmap>& value);
template <>
PELTO_API std::string ToString<std::shared_ptr<ISession>>(const std::shared_ptr<ISession>& value);
template <>
PELTO_API std::string ToString<std::shared_ptr<IStatusClient>>(const std::shared_ptr<IStatusClient>& value);
template <>
PELTO_API std::string ToString<std::shared_ptr<ITransfer>>(const std::shared_ptr<ITransfer>& value);
template <>
PELTO_API std::string ToString<std::shared_ptr<ITransferClient>>(const std::shared_ptr<ITransferClient>& value);
template <>
PELTO_API std::string ToString<std::shared_ptr<IWriteChunkMonitor>>(const std::shared_ptr<IWriteChunkMonitor>& value);
template <>
PELTO_API std::string ToString<BitmapInfo>(const BitmapInfo& value);
template <>
PELTO_API std::string ToString<CalibrationInfo>(const CalibrationInfo& value);
template <>
PELTO_API std::string ToString<CmykCurves>(const CmykCurves& value);
template <>
PELTO_API std::string ToString<Coordinates>(const Coordinates& value);
template <>
PELTO_API std::string ToString<Curve>(const Curve& value);
template <>
PELTO_API std::string ToString<InkLimitInfo>(const InkLimitInfo& value);
template <>
PELTO_API std::string ToString<TransferInfo>(const TransferInfo& value);
template <>
PELTO_API std::string ToString<TransferResult>(const TransferResult& value);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_PELTO_TOSTRING_H
