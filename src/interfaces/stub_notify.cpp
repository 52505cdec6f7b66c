// IStubNotify, the optional base by which an implementation hears of its flat
// objects. Its destructor anchors its type information in this library, so
// that the bridge's cross-cast to it works across binaries.
#include <vrel/iface/pelto/stub_notify.h>

namespace vrel::iface::pelto {

IStubNotify::~IStubNotify() = default;

}  // namespace vrel::iface::pelto
