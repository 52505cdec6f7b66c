// Out-of-line destructors: they anchor the interfaces' type information and
// virtual tables in this library, so cross-casts work across binaries.
#include <vrel/iface/pelto/stub_notify.h>
#include <vrel/iface/reference.h>

namespace vrel::iface {

IReference::~IReference() = default;

namespace pelto {

IStubNotify::~IStubNotify() = default;

}  // namespace pelto
}  // namespace vrel::iface
