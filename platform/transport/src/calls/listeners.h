// The status listeners this process adds on a peer's transfer object. A lost
// server can no longer tell them it is gone, so the transport does: each
// hears disconnected() once, after the connection has ended, unless the
// server had told it disconnected() last. A clean disconnect tells nothing.
//
// Notice<Op> is what an operation tells the listeners' record: on the calling
// side once the peer has answered (answered), on the serving side as the call
// arrives (arrived). Every other operation tells nothing.
#ifndef PELTO_TRANSPORT_LISTENERS_H
#define PELTO_TRANSPORT_LISTENERS_H

#include <pelto/common_lists.h>

#include "rpc/connection.h"

namespace pelto::transport {

template <class Op>
struct Notice {
    template <class... Flat>
    static void answered(Connection&, Flat...) {}
    template <class H>
    static void arrived(Connection&, H*) {}
};

template <>
struct Notice<lists::operation::transfer__add_status_listener> {
    static void answered(Connection& connection, pelto__string_h, pelto_status_client_t* listener) {
        if (listener != nullptr) connection.listenerAdded(listener);
    }
    static void arrived(Connection&, pelto_transfer_t*) {}
};

template <>
struct Notice<lists::operation::transfer__remove_status_listener> {
    static void answered(Connection& connection, pelto_status_client_t* listener) {
        if (listener != nullptr) connection.listenerRemoved(listener);
    }
    static void arrived(Connection&, pelto_transfer_t*) {}
};

template <>
struct Notice<lists::operation::status_client__connected> {
    static void answered(Connection&) {}
    static void arrived(Connection& connection, pelto_status_client_t* listener) {
        connection.listenerTold(listener, false);
    }
};

template <>
struct Notice<lists::operation::status_client__disconnected> {
    static void answered(Connection&) {}
    static void arrived(Connection& connection, pelto_status_client_t* listener) {
        connection.listenerTold(listener, true);
    }
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_LISTENERS_H
