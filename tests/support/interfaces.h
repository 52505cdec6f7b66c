// The interfaces that travel as arguments and results, each with its flat type,
// its exported conversion pair and its flat framework functions, for tests that
// run the same checks over every one of them.
#ifndef PELTO_TESTS_SUPPORT_INTERFACES_H
#define PELTO_TESTS_SUPPORT_INTERFACES_H

#include <pelto/common.h>
#include <pelto/common_lists.h>
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/session.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

namespace pelto_test {

// The tag of flat objects that this component did not build.
inline constexpr pelto__int_t kForeignTag = 2;

template <class Function>
struct ResultOf;
template <class Result, class Argument>
struct ResultOf<Result (*)(Argument)> {
    using Type = Result;
};

// One interface, by its conversion pair.
template <auto ToHandle, auto ToObject>
struct Bridged {
    using Handle = std::remove_pointer_t<typename ResultOf<decltype(ToHandle)>::Type>;
    using Interface = typename ResultOf<decltype(ToObject)>::Type::element_type;
    using Flat = ::pelto::lists::ObjectTraits<Handle>;

    static constexpr const char* name = Flat::name;  // "bitmap"

    static Handle* toHandle(std::shared_ptr<Interface> object) { return ToHandle(std::move(object)); }
    static std::shared_ptr<Interface> toObject(Handle* handle) { return ToObject(handle); }
    static void addRef(Handle* handle) { Flat::addRef(handle); }
    static void removeRef(Handle* handle) { Flat::removeRef(handle); }
    static pelto__instance_id_t instanceId(Handle* handle) { return Flat::getInstanceId(handle); }
    // A flat object of another binding, with no callbacks: one reference.
    static Handle* foreign() { return Flat::construct({}, nullptr, kForeignTag, nullptr); }
};

using StatusClientKind = Bridged<&vrel::iface::pelto::ConvertStatusClientPtr_TO_pelto_status_client_h,
                                 &vrel::iface::pelto::Convertpelto_status_client_h_TO_StatusClientPtr>;
using WriteChunkMonitorKind = Bridged<&vrel::iface::pelto::ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h,
                                      &vrel::iface::pelto::Convertpelto_write_chunk_monitor_h_TO_WriteChunkMonitorPtr>;
using BitmapKind = Bridged<&vrel::iface::pelto::ConvertBitmapPtr_TO_pelto_bitmap_h,
                           &vrel::iface::pelto::Convertpelto_bitmap_h_TO_BitmapPtr>;
using TransferClientKind = Bridged<&vrel::iface::pelto::ConvertTransferClientPtr_TO_pelto_transfer_client_h,
                                   &vrel::iface::pelto::Convertpelto_transfer_client_h_TO_TransferClientPtr>;
using SessionKind = Bridged<&vrel::iface::pelto::ConvertSessionPtr_TO_pelto_session_h,
                            &vrel::iface::pelto::Convertpelto_session_h_TO_SessionPtr>;

// Every interface that has a conversion pair.
using InterfaceKinds = std::tuple<StatusClientKind, WriteChunkMonitorKind, BitmapKind, TransferClientKind, SessionKind>;

// Calls visit with a value of each interface kind, in order.
template <class Visit>
void forEachInterface(Visit&& visit) {
    std::apply([&](auto... kinds) { (visit(kinds), ...); }, InterfaceKinds{});
}

}  // namespace pelto_test

#endif  // PELTO_TESTS_SUPPORT_INTERFACES_H
