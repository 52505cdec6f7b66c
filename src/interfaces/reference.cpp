// IReference, the base of every interface. Its destructor is defined out of
// line, as IStubNotify's is, to anchor its type information and virtual table
// in this library, so that cross-casts work across binaries.
#include <vrel/iface/reference.h>

namespace vrel::iface {

IReference::~IReference() = default;

}  // namespace vrel::iface
