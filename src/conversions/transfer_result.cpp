// TransferResult and its flat form: the identity on the number.
#include <vrel/iface/pelto/transfer_result.h>

namespace vrel::iface::pelto {

pelto_transfer_result_t ConvertTransferResult_TO_pelto_transfer_result_t(TransferResult result) {
    return static_cast<pelto_transfer_result_t>(result);
}

TransferResult Convertpelto_transfer_result_t_TO_TransferResult(pelto_transfer_result_t result) {
    return static_cast<TransferResult>(result);
}

}  // namespace vrel::iface::pelto
