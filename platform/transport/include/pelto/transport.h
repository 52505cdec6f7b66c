/* pelto.transport: pelto.common between processes.
 *
 * A server process publishes its transfer object at an address; a client
 * process connects to it, and from then on pelto_transfer__connect() in the
 * client gives the server's transfer object. Every service operation on it, and
 * on every object that crosses afterwards in either direction, is carried to
 * the process that owns the object and runs there; values and strings cross by
 * value. The transport is written against <pelto/common.h> only, as any other
 * peer could be, and uses Cap'n Proto RPC on the wire.
 *
 * Addresses
 *   "unix:<path>"         a Unix-domain socket. A server creates it owner-only
 *                         (mode 0600) before it listens, fails if the path
 *                         exists, and removes it when it stops.
 *   "tcp:<port>"          TCP on the loopback address 127.0.0.1.
 *   "tcp:<host>:<port>"   TCP on the given host name or address ("[::1]:<port>"
 *                         for IPv6); "tcp:*:<port>" listens on every interface.
 *   Port 0 lets a server choose a free port; pelto_transport_server_address
 *   tells which.
 *   TCP is neither authenticated nor encrypted: any process that can reach the
 *   port can call the service. Use it only on networks where every host is
 *   trusted, or tunnel it (SSH, a VPN); Unix sockets are the default for one
 *   machine.
 *
 * Objects across the boundary
 *   An object of this process sent to the peer stays here, and the peer calls it
 *   here; the transport holds one reference on it while the peer holds it, and
 *   gives that reference back once the peer has released it (or is gone). An
 *   object of the peer arrives as a flat object of this process built with the
 *   tag PELTO_TRANSPORT_TAG, whose operations forward to the peer; the same
 *   remote object arriving again gives the same handle while it lives, and an
 *   object of this process that comes back arrives as the very handle it left
 *   as. Its last reference here releases it in the peer. An object forwarded
 *   through a third process arrives as a new handle that forwards through it.
 *
 * Threads
 *   Every function here and every forwarded operation may be called from any
 *   thread, and blocks only the calling thread. Operations that arrive from the
 *   peer run on a pool of transport threads that grows with the number of calls
 *   in progress, so calls may nest across the boundary to any depth. The
 *   transport's own event-loop thread never runs code of the flat layer's users.
 *   Do not call these functions from a destroy callback or from an operation
 *   that a peer is calling.
 *
 * Failures
 *   A failed serve or connect makes one diagnostics report (quar_sds) and
 *   returns null. When a connection is lost (the peer died, closed without
 *   saying goodbye, or sent something that is not the protocol, such as a
 *   message larger than 64 MiB), the transport makes one report for it,
 *   releases everything the peer held, and from then on every operation on the
 *   peer's objects returns at once with the flat defaults: a null handle, a new
 *   empty string, out-values untouched. A single call that fails on a live
 *   connection (its arguments cannot be sent, or the peer's operation threw)
 *   returns the same defaults with one report. A server goes on serving its
 *   other clients and new ones.
 *
 * The transport starts its threads with the first server or connection and
 * stops them when the last one is closed. It ignores SIGPIPE for the process. */
#ifndef PELTO_TRANSPORT_H
#define PELTO_TRANSPORT_H

#include <pelto/common.h>

#if defined(__GNUC__)
#define PELTO_TRANSPORT_API __attribute__((visibility("default")))
#else
#define PELTO_TRANSPORT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The tag of the flat objects that stand for a peer's objects. */
#define PELTO_TRANSPORT_TAG 0x54524E53 /* "TRNS" */

typedef struct pelto_transport_server pelto_transport_server_t;
typedef struct pelto_transport_client pelto_transport_client_t;

/* ---- server ------------------------------------------------------------------ */

/* Serves `transfer` (borrowed; the server takes its own reference) at `address`
 * until pelto_transport_server_stop. Null, with one report, when the address
 * is malformed or cannot be listened on. */
PELTO_TRANSPORT_API pelto_transport_server_t* pelto_transport_serve(const char* address, pelto_transfer_t* transfer);

/* The address the server listens on, with the port it chose for port 0. Valid
 * until the server is stopped. */
PELTO_TRANSPORT_API const char* pelto_transport_server_address(pelto_transport_server_t* server);

/* How many clients are connected now. */
PELTO_TRANSPORT_API pelto__int_t pelto_transport_server_clients(pelto_transport_server_t* server);

/* Waits until at least `served` clients have connected since the server
 * started, none is connected any more, and everything they held has been given
 * back in this process (destroy callbacks have run). 1 when that happened
 * within `timeout_ms` milliseconds, else 0. */
PELTO_TRANSPORT_API int pelto_transport_server_wait(pelto_transport_server_t* server, pelto__int_t served,
                                                    pelto__int_t timeout_ms);

/* Stops listening, closes every connection of the server, gives back what its
 * clients held and its reference on the transfer object, and frees the server.
 * Calls its clients' threads make on its objects return the defaults. Null is
 * ignored. */
PELTO_TRANSPORT_API void pelto_transport_server_stop(pelto_transport_server_t* server);

/* ---- client ------------------------------------------------------------------ */

/* Connects to the server at `address`, waiting at most `timeout_ms`
 * milliseconds (10 s when not positive) for the connection and the server's
 * answer. Afterwards pelto_transfer__connect() gives the server's transfer
 * object (it is the most recently constructed transfer object in this
 * process). Null, with one report, on failure; pelto_transfer__connect() then
 * gives what it gave before. */
PELTO_TRANSPORT_API pelto_transport_client_t* pelto_transport_connect(const char* address, pelto__int_t timeout_ms);

/* The server's transfer object, with one new reference. */
PELTO_TRANSPORT_API pelto_transfer_t* pelto_transport_client_transfer(pelto_transport_client_t* client);

/* 1 while the connection is open, 0 once it is lost. */
PELTO_TRANSPORT_API int pelto_transport_client_is_connected(pelto_transport_client_t* client);

/* Says goodbye to the server, closes the connection, gives back everything the
 * server held of this process, and frees the client. Operations on the
 * server's objects return the defaults afterwards. Null is ignored. */
PELTO_TRANSPORT_API void pelto_transport_disconnect(pelto_transport_client_t* client);

/* ---- both -------------------------------------------------------------------- */

/* Waits until the releases in flight between this process and its peers have
 * been carried out on both sides: references dropped here have been given back
 * in the peers, and the other way round, including the releases those cause in
 * turn. 1 when that happened within `timeout_ms` milliseconds, else 0. For
 * tests and orderly shutdown; 1 at once when there is no connection. */
PELTO_TRANSPORT_API int pelto_transport_settle(pelto__int_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* PELTO_TRANSPORT_H */
