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
 *                         (mode 0600) before it listens, accepts only peers of
 *                         its own user (checked with SO_PEERCRED; the options
 *                         may allow a group or every user, and then widen the
 *                         mode to match), and removes it when it stops. A path
 *                         that holds a socket nobody listens on (a server that
 *                         died) is taken over; a live socket, or any other
 *                         file, is never replaced: the serve fails.
 *   "tcp:<port>"          TCP on the loopback address 127.0.0.1.
 *   "tcp:<host>:<port>"   TCP on the given host name or address ("[::1]:<port>"
 *                         for IPv6); "tcp:*:<port>" listens on every interface.
 *   "tls:<port>", "tls:<host>:<port>"
 *                         the same with TLS (1.2 or later, OpenSSL through
 *                         KJ's TLS layer) between TCP and Cap'n Proto; see
 *                         "TLS" below.
 *   Port 0 lets a server choose a free port; pelto_transport_server_address
 *   tells which.
 *   TCP is neither authenticated nor encrypted: any process that can reach the
 *   port can call the service. Use it only on networks where every host is
 *   trusted, or tunnel it (SSH, a VPN); between machines use tls:; Unix
 *   sockets are the default for one machine. A server on tcp: beyond the
 *   loopback, or on tls: without client certificates, says so in one report
 *   as it starts.
 *
 * TLS
 *   A tls: server presents tls_certificate (its chain, leaf first) and
 *   tls_private_key. Given tls_trusted_ca, it requires every client to present
 *   a certificate signed by one of those authorities (mutual TLS) and refuses
 *   any other; without it, any client that can reach the port may call. A
 *   client trusts the authorities of tls_trusted_ca for the server's
 *   certificate (the system's when none is given), checks that the
 *   certificate names the server: tls_server_name, else the address's host
 *   ("localhost" for "tls:<port>" and the loopback addresses), and presents
 *   its own tls_certificate and tls_private_key when it has them. KJ's TLS
 *   checks host names, not addresses: a server given by any other address
 *   needs tls_server_name. Each of the three PEM fields is a path to a PEM
 *   file, or PEM text itself when it begins with "-----BEGIN"; keys are
 *   unencrypted. The files are read when the server or connection starts.
 *   A connection that fails its handshake (a certificate not trusted, expired
 *   or naming another host, a client certificate missing where one is
 *   required, a plain TCP peer on a tls: port or the other way round) is
 *   closed with one report on each side that names the reason (a refused
 *   client certificate's own: expired on a date, signed by an authority not
 *   trusted), with OpenSSL's words where it has them; a tls: server answers a
 *   plain client with a TLS alert, so that it can say so. No call is carried
 *   on such a connection, and the server goes on serving the others. The
 *   handshake counts within handshake_timeout_ms. A server whose own
 *   certificate has expired, or expires within 14 days, says so in one
 *   report as it starts, and serves.
 *   pelto_transport_peer_identity tells an operation which peer called it.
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
 *   thread, and blocks only the calling thread. A call the peer makes back
 *   while a thread of this process waits for its own call to that peer (a
 *   callback nested in it) runs on that waiting thread, as it would in one
 *   process: nesting needs no other thread, and a callback into a thread that
 *   holds a recursive lock takes it again. A thread serves calls nested at
 *   most max_nesting_depth deep (see "Bounds"). A call is nested only when it
 *   says which waiting call it is nested in, which the peer learns from that
 *   call on that connection alone: a call pipelined behind another of the
 *   same thread, or relayed from a third process, runs at top level
 *   (docs/protocol.md). Every other operation that arrives runs on a pool of
 *   at most worker_threads transport threads per process (the largest any
 *   server or connection asked for), which also give back the references the
 *   peers release. Each connection to a server holds at most
 *   max_workers_per_connection of them at once, a thread that waits inside an
 *   operation for that peer's answer to a callback included; its calls beyond
 *   wait for one of its own, so a client that never answers its callbacks
 *   holds its share and no more, and the others are served meanwhile. Calls
 *   from one thread of the peer run one after another in the order they were
 *   made, and so do calls on one object from a peer that names no thread.
 *   The transport's event-loop threads never run code of the flat layer's
 *   users, and look at every connection, timer and hand-off at least every
 *   64 events, however busy one peer keeps them. Do not call these functions
 *   from a destroy callback or from an operation that a peer is calling:
 *   there pelto_transport_disconnect and pelto_transport_server_stop report
 *   the misuse and do not wait for the peer or for releases.
 *
 * Failures
 *   A failed serve or connect makes one diagnostics report (quar_sds) and
 *   returns null. When a connection is lost (the peer died, closed without
 *   saying goodbye, stopped answering, or sent something that is not the
 *   protocol, such as a message larger than max_message_bytes), the transport
 *   makes one report for it saying why,
 *   releases everything the peer held, and from then on every operation on the
 *   peer's objects returns at once with the flat defaults: a null handle, a new
 *   empty string, out-values untouched. A single call that fails on a live
 *   connection (its arguments cannot be sent, the peer refused it, or the
 *   peer's operation threw) returns the same defaults with one report. A peer
 *   ending with its RPC system's own disconnect (an Abort of type
 *   DISCONNECTED) has said goodbye, as pelto_transport_disconnect does, also
 *   when it closes the connection at once (what a peer sent before it went is
 *   read before its end is judged): no report. Each end is reported once. A
 *   server goes on serving its other clients and new ones.
 *
 * Peers that stop answering
 *   A peer whose socket stays open but which answers nothing (a hung or
 *   stopped process, a machine that lost power or its network) is found by
 *   heartbeats: a side that has heard nothing from its peer for
 *   heartbeat_interval_ms (the client; the server after twice that) pings it
 *   on the connection, and the peer's event loop answers, however busy its
 *   operations are, at its own next heartbeat, within the interval. A peer
 *   not heard from for liveness_timeout_ms is lost, as above ("no answer for
 *   5 s"): every call in progress on it returns the defaults, and everything
 *   it held is given back. On TCP the kernel watches too (SO_KEEPALIVE from
 *   the interval, TCP_USER_TIMEOUT from the timeout). 0 for either turns
 *   heartbeats off, for a debugging session that stops a process. An idle
 *   connection costs one small message each way per two intervals, and each
 *   side one wake-up per interval.
 *   call_timeout_ms bounds how long a caller waits for any one answer (off
 *   by default, as in the common RPC systems); past it the call returns the
 *   defaults with one report, the request is cancelled on the wire (it runs
 *   nothing on the peer if it has not begun there; one still waiting for
 *   room, see "Bounds", is never sent), and an answer that comes later is
 *   given back. A call made from a callback nested in a call counts
 *   under that call's deadline too.
 *   After a loss, the status listeners this process had added on the lost
 *   server's transfer object (addStatusListener) hear disconnected() once,
 *   on a transport thread, after the connection has ended, unless the server
 *   had told them disconnected() last: the server can no longer tell them,
 *   so the transport does. After pelto_transport_disconnect they hear
 *   nothing more. Objects do not survive their connection; to carry on,
 *   connect again (pelto_transport_connect works again in the same process)
 *   and start again from the new transfer object.
 *
 * Bounds (pelto_transport_options_t; the defaults in brackets)
 *   No peer can make a server start threads, or hold memory, without bound:
 *   worker_threads [16]             transport threads per process for calls
 *                                   that arrive at top level
 *   max_workers_per_connection [0]  of those, how many one connection to a
 *                                   server may hold at once (running its
 *                                   calls, or waiting in them for its
 *                                   answers); 0: a quarter of worker_threads,
 *                                   at least 1, so that three clients that
 *                                   hold theirs still leave a quarter to the
 *                                   rest. A board serves a few clients that
 *                                   each run a job a call at a time, which
 *                                   needs one or two. A peer that opens
 *                                   several connections has a share on each:
 *                                   max_connections bounds them. A client's
 *                                   own connection may use every worker.
 *   max_calls_per_connection [64]   calls a peer may have in progress on this
 *                                   process (running, waiting for a thread,
 *                                   or nested; its pings and settles too)
 *   max_bytes_per_connection [64 MiB]
 *                                   what a connection may hold: the messages
 *                                   read from it that are still held (one
 *                                   being read counts whole from its first
 *                                   word), the parameters of its calls in
 *                                   progress, the answers built for it and
 *                                   the messages written to it that the peer
 *                                   has not read yet; at least
 *                                   max_message_bytes
 *   max_bytes_total [256 MiB]       what a server holds for all its peers at
 *                                   once, each connection counted as above (a
 *                                   client's connection has a budget of its
 *                                   own); at least twice max_message_bytes. A
 *                                   board serves a few clients whose jobs hold
 *                                   a few KiB each: 256 MiB lets three of them
 *                                   hold their full max_bytes_per_connection
 *                                   at once, where a thousand connections,
 *                                   each in the middle of a message of the
 *                                   largest size, would take four times that
 *   max_message_bytes [1 MiB]       the largest message read from a
 *                                   connection, and the largest this side
 *                                   sends; 64 KiB to 64 MiB (below)
 *   max_connections [1024]          open connections per server
 *   handshake_timeout_ms [5000]     a client that has not finished its TLS
 *                                   handshake and asked for the server's
 *                                   bootstrap by then, from its connection, is
 *                                   closed; 0: no limit
 *   stop_timeout_ms [5000]          how long pelto_transport_server_stop (and
 *                                   the end of the last server or connection)
 *                                   waits for operations still running
 *   unix_allow_other_users [0]      1: any user may connect to a unix: socket
 *   unix_allowed_group [-1]         a group whose members may connect too
 *   heartbeat_interval_ms [1000]    silence after which a peer is pinged
 *   liveness_timeout_ms [5000]      silence after which a peer is lost
 *   call_timeout_ms [0]             how long a caller waits for an answer;
 *                                   0: as long as the connection lives
 *   tls_certificate [none]          this side's certificate chain, for tls:
 *                                   (a server's is required)
 *   tls_private_key [none]          its private key
 *   tls_trusted_ca [none]           the authorities trusted for the peer's
 *                                   certificate; a client with none trusts
 *                                   the system's, a server with some requires
 *                                   client certificates
 *   tls_server_name [the host]      a client's: the name the server's
 *                                   certificate must carry
 *   max_nesting_depth [64]          calls one thread serves nested in each
 *                                   other (a callback within a call within a
 *                                   callback ...); 1 to 256
 *   one_cpu_below [4]               where the process may run on fewer CPUs
 *                                   than this (a board's one or two), the
 *                                   transport's threads, and a thread while
 *                                   it makes a call, run on one of them (the
 *                                   last), as does a peer process on the same
 *                                   CPUs: a hand-off within a call then wakes
 *                                   no other CPU, and a nested call takes
 *                                   half the time on 2 CPUs. Where they wait
 *                                   there for other processes' threads (many
 *                                   clients of one board), they spread over
 *                                   the process's CPUs again for 5 s; a
 *                                   thread the application keeps to other
 *                                   CPUs stays where it is. 0: never. The
 *                                   largest any server or connection asked
 *                                   for holds.
 *   server_loops [0]                event-loop threads a server shares its
 *                                   connections out among, each connection
 *                                   served by one; 0: one per three CPUs the
 *                                   process may run on, at least 1, at most 4;
 *                                   at most 64 (more loops than CPUs serve no
 *                                   faster, and each is a thread and three
 *                                   descriptors)
 *   A call past a bound is refused at once, before any of it runs: its caller
 *   gets the defaults and one report, the server makes one report when it
 *   begins refusing (not one per call), and the connection stays. So is a
 *   call that would nest past max_nesting_depth on the thread that waits for
 *   it: each level holds a few KiB of that thread's stack (3 to 5 KiB here,
 *   the operation's own frames aside), so 256 levels fit a worker's stack
 *   (8 MiB as a rule) with room for the operations. A message larger than
 *   max_message_bytes ends the connection, since it cannot be refused
 *   unread; a call whose arguments would make one (strings and curves past
 *   it, less 8 KiB for the rest of the message) is refused before it is
 *   sent, and a result that would is the call's failure.
 *   The bytes are counted where they are held. A connection past its bound
 *   is not read from until it is back within it. A message's bytes are
 *   claimed from its first word, before they are allocated; where they find
 *   no room in max_bytes_total the message waits, unread, until they do, and
 *   its connection is not judged silent meanwhile. A connection finds room
 *   for more only while the budget leaves twice that beyond what the server
 *   and the connection hold already: the connections that hold the most wait
 *   first, one connection holds at most half of what the others leave, and a
 *   small message finds room after a large one no longer does. A call that
 *   arrives while its connection, its message counted, is past its bound or
 *   the budget is refused, as above; so is an answer (larger than 1 KiB)
 *   that would pass them, once its operation has run and its size is known:
 *   its caller gets the defaults and one report, the server reports once
 *   when it begins refusing answers, and reads nothing more from that peer
 *   until it has room for the answer. A request that would pass the bound of
 *   the caller's own connection waits for room, after the requests that wait
 *   before it, within the call's deadline (call_timeout_ms); past it the call
 *   returns the defaults with one report, nothing of it sent. So a process
 *   holds for its peers no more than max_bytes_total and a slack: a message
 *   per event-loop thread (two loops may find the same room), about 22 KiB
 *   per open connection (its buffers and its RPC system's state), and what
 *   operations return or callers pass, until it is sent or refused: a
 *   result per worker as a rule (more while the loop is behind), a request
 *   per calling thread. BENCHMARKS.md has the figures.
 *   A connection past max_connections is closed as it is accepted, with one
 *   report. A failing accept (out of descriptors) is reported once per
 *   outage (failures less than a second apart are one) and tried again
 *   every 100 ms.
 *   The largest message of the example board's job is 440 bytes (the
 *   BitmapInfo of createBitmap, six strings and four tone curves of five
 *   points); 1 MiB holds four curves of 64,000 points each. For larger
 *   strings or curves, raise max_message_bytes on both sides, and
 *   max_bytes_per_connection and max_bytes_total with it: a side reads no
 *   message larger than its own bound, whatever the other sends.
 *   A peer's argument that the flat interface does not allow (a null value
 *   argument, an object or a field of another type) refuses that call the
 *   same way, with one report on each side.
 *
 * Stats
 *   pelto_transport_server_stats tells what a server's clients hold and do
 *   now, and what they have done since it started: who each peer is, its
 *   calls in progress and waiting for a worker, the workers it holds, the
 *   bytes it leaves unread, what was refused, the heartbeats it missed, and
 *   per operation the calls, refusals and latencies (fixed buckets);
 *   pelto_transport_client_stats the same of a client's connection.
 *   pelto_transport_stats_text gives a snapshot in the exposition format of
 *   Prometheus, for a site to serve from an endpoint of its own: the
 *   transport opens no port. Taking a snapshot is safe from any thread at any
 *   time, a destroy callback and an operation a peer called included: it
 *   reads counters the transport keeps as it goes, holds a lock only to copy
 *   them, and never waits for an event loop, so the loops and the calls go on
 *   meanwhile (a snapshot of a thousand connections takes about a
 *   millisecond, in which no connection is added or ended). Counting costs
 *   a call a few uncontended atomic additions and two reads of the clock.
 *
 * The transport starts its threads with the first server or connection and
 * stops them when the last one is closed. It ignores SIGPIPE for the process. */
#ifndef PELTO_TRANSPORT_H
#define PELTO_TRANSPORT_H

#include <pelto/common.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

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

/* ---- options ----------------------------------------------------------------- */

/* The bounds, timeouts and TLS material of a server or a connection (see
 * "Bounds", "Peers that stop answering" and "TLS" above). Fill it with
 * pelto_transport_options_init, then change what differs: `size` tells the
 * library which fields the caller knows, so the struct can grow; a size that
 * ends inside a field fails the call. Every count and size must be at least
 * 1, every timeout at least 0, and each field within the range "Bounds"
 * gives it. The strings are
 * read during the call they are given to and need not outlive it; TLS fields
 * for an address that is not tls: fail the call. */
typedef struct pelto_transport_options {
    size_t size;
    int32_t worker_threads;
    int32_t max_calls_per_connection;
    int64_t max_bytes_per_connection;
    int32_t max_connections;
    int32_t handshake_timeout_ms;
    int32_t stop_timeout_ms;
    int32_t unix_allow_other_users;
    int64_t unix_allowed_group;
    int32_t heartbeat_interval_ms;
    int32_t liveness_timeout_ms;
    int32_t call_timeout_ms;
    const char* tls_certificate;
    const char* tls_private_key;
    const char* tls_trusted_ca;
    const char* tls_server_name;
    int32_t server_loops;
    /* Fields added later begin past the struct of the version before, its
     * padding included, so that its callers' padding is never read. */
    int64_t max_message_bytes;
    int32_t max_nesting_depth;
    int32_t max_workers_per_connection;
    int32_t one_cpu_below;
    int64_t max_bytes_total;
} pelto_transport_options_t;

/* The defaults, with `size` set. */
PELTO_TRANSPORT_API void pelto_transport_options_init(pelto_transport_options_t* options);

/* ---- server ------------------------------------------------------------------ */

/* Serves `transfer` (borrowed; the server takes its own reference) at `address`
 * until pelto_transport_server_stop, with the default options. Null, with one
 * report, when the address is malformed or cannot be listened on. */
PELTO_TRANSPORT_API pelto_transport_server_t* pelto_transport_serve(const char* address, pelto_transfer_t* transfer);

/* The same with `options` (null: the defaults); null, with one report, also
 * for options out of range. */
PELTO_TRANSPORT_API pelto_transport_server_t* pelto_transport_serve_with_options(
    const char* address, pelto_transfer_t* transfer, const pelto_transport_options_t* options);

/* The address the server listens on, with the port it chose for port 0. Valid
 * until the server is stopped. */
PELTO_TRANSPORT_API const char* pelto_transport_server_address(pelto_transport_server_t* server);

/* How many clients are connected now. A client is a peer that has asked for
 * the server's bootstrap (a pelto_transport_connect does at once): a
 * connection that never does (a port probe, another server checking the
 * socket, a TLS client that refused the server's certificate) is none. */
PELTO_TRANSPORT_API pelto__int_t pelto_transport_server_clients(pelto_transport_server_t* server);

/* Waits until at least `served` clients have connected since the server
 * started, none is connected any more, and everything they held has been given
 * back in this process (destroy callbacks have run). 1 when that happened
 * within `timeout_ms` milliseconds, else 0. */
PELTO_TRANSPORT_API int pelto_transport_server_wait(pelto_transport_server_t* server, pelto__int_t served,
                                                    pelto__int_t timeout_ms);

/* Stops listening, closes every connection of the server, gives back what its
 * clients held and its reference on the transfer object, and frees the server.
 * Calls its clients' threads make on its objects return the defaults. It waits
 * at most stop_timeout_ms for operations of its clients still running; past
 * that it returns with one report, their results go nowhere, and what they
 * hold is given back when they end. Null is ignored. */
PELTO_TRANSPORT_API void pelto_transport_server_stop(pelto_transport_server_t* server);

/* ---- client ------------------------------------------------------------------ */

/* Connects to the server at `address`, waiting at most `timeout_ms`
 * milliseconds (10 s when not positive) for the connection and the server's
 * answer. Afterwards pelto_transfer__connect() gives the server's transfer
 * object (it is the most recently constructed transfer object in this
 * process). Null, with one report, on failure; pelto_transfer__connect() then
 * gives what it gave before. */
PELTO_TRANSPORT_API pelto_transport_client_t* pelto_transport_connect(const char* address, pelto__int_t timeout_ms);

/* The same with `options` (null: the defaults), which bound what the server
 * may make this process hold; null, with one report, also for options out of
 * range. */
PELTO_TRANSPORT_API pelto_transport_client_t* pelto_transport_connect_with_options(
    const char* address, pelto__int_t timeout_ms, const pelto_transport_options_t* options);

/* The server's transfer object, with one new reference. */
PELTO_TRANSPORT_API pelto_transfer_t* pelto_transport_client_transfer(pelto_transport_client_t* client);

/* 1 while the connection is open, 0 once it is lost. */
PELTO_TRANSPORT_API int pelto_transport_client_is_connected(pelto_transport_client_t* client);

/* Says goodbye to the server, closes the connection, gives back everything the
 * server held of this process, and frees the client. Operations on the
 * server's objects return the defaults afterwards. Null is ignored. */
PELTO_TRANSPORT_API void pelto_transport_disconnect(pelto_transport_client_t* client);

/* ---- both -------------------------------------------------------------------- */

/* On the thread running an operation that a peer called over tls: (and in the
 * callbacks nested in it), the subject of that peer's verified certificate,
 * "CN=<common name>": on a server the client's certificate (mutual TLS), on
 * a client the server's. Null on other threads, for peers on unix: and tcp:,
 * and for a client that presented no certificate. Valid until the operation
 * returns. */
PELTO_TRANSPORT_API const char* pelto_transport_peer_identity(void);

/* Waits until the releases in flight between this process and its peers have
 * been carried out on both sides: references dropped here have been given back
 * in the peers, and the other way round, including the releases those cause in
 * turn. 1 when that happened within `timeout_ms` milliseconds, else 0. For
 * tests and orderly shutdown; 1 at once when there is no connection. */
PELTO_TRANSPORT_API int pelto_transport_settle(pelto__int_t timeout_ms);

/* ---- stats -------------------------------------------------------------------- */

/* One open connection of a snapshot (see "Stats" above). Its strings are the
 * snapshot's. Counts "since it came" only grow; the rest tell the moment the
 * snapshot was taken. */
typedef struct pelto_transport_connection_stats {
    /* As the reports name it ("client 3 of unix:/run/board"); a client's
     * connection: the server's address. */
    const char* name;
    /* Its peer: on tcp: and tls: its "host:port" ("[::1]:port" for IPv6),
     * else ""; on tls: the subject of its verified certificate, "CN=<name>",
     * else ""; on unix: its user, and its process as it connected, else -1. */
    const char* peer_address;
    const char* peer_identity;
    int64_t peer_uid;
    int64_t peer_pid;
    /* When it came (a server's: when it was accepted), in ms since the Unix
     * epoch. */
    int64_t connected_at_ms;
    /* A server's: 1 once its peer has asked for the bootstrap (a client, as
     * pelto_transport_server_clients counts them), 0 before (a probe, a TLS
     * client that refused the certificate). A client's connection: 1. */
    int32_t client;
    /* The peer's calls of operations run here since it came. */
    uint64_t calls;
    /* The peer's calls here now, as max_calls_per_connection counts them:
     * running, waiting for a worker, nested, and its pings and settles; of
     * those, the calls waiting for a worker (past the connection's share, or
     * behind an earlier call of the same thread of the peer's). */
    uint64_t calls_in_progress;
    uint64_t calls_waiting;
    /* This process's calls on the peer waiting for its answer: on a server,
     * its callbacks to the client. */
    uint64_t calls_to_peer;
    /* The workers that run its calls now, or wait in them for its answers,
     * and the most it may hold (max_workers_per_connection; a client's
     * connection: every worker). */
    uint64_t workers_held;
    uint64_t worker_share;
    /* Bytes written to the peer that its socket has not taken (the peer has
     * not read them); bytes the peer sent that are not read here yet (in the
     * socket's receive queue); and what max_bytes_per_connection bounds (see
     * "Bounds"): the messages read from it still held, the parameters of its
     * calls in progress, the answers built for it and the bytes it has not
     * read. */
    uint64_t bytes_unread_by_peer;
    uint64_t bytes_received_unread;
    uint64_t bytes_held;
    /* Its calls refused since it came: by a bound (max_calls_per_connection,
     * max_bytes_per_connection, max_nesting_depth), and for an argument the
     * flat interface does not allow. */
    uint64_t calls_refused;
    uint64_t calls_refused_for_arguments;
    /* The heartbeat intervals it has been silent for, in each silence past
     * the two within which a live peer is always heard from, the silence
     * going on included (5 s of silence at the default interval of 1 s: 3);
     * and how long ago it was last heard from. 0 and 0 without heartbeats. */
    uint64_t heartbeats_missed;
    uint64_t silent_ms;
} pelto_transport_connection_stats_t;

/* One operation of a snapshot: its calls that the server, or the client's
 * connection, has served since it started. */
typedef struct pelto_transport_operation_stats {
    /* Its flat names: "bitmap", "write_chunk". */
    const char* object_type;
    const char* operation;
    /* Calls run (the sum of `latency`); calls refused, by a bound or for an
     * argument; calls run whose operation threw. */
    uint64_t calls;
    uint64_t refused;
    uint64_t failed;
    /* The calls run by their latency, from admission to the end of their
     * operation: latency_bucket_count counts, the i-th of calls within
     * latency_bounds_ns[i] and past the bound before it; and the sum of their
     * latencies. */
    const uint64_t* latency;
    uint64_t latency_sum_ns;
} pelto_transport_operation_stats_t;

/* A snapshot. Prepare it once with pelto_transport_stats_init; the stats
 * functions then fill it as often as wanted, each letting go of what the one
 * before held, until pelto_transport_stats_free. `size`, `connection_size`
 * and `operation_size` are the caller's sizes of the three structs, so that
 * they can grow: the library writes only within them, zeroing what it does
 * not know of, and fields added later begin past the struct of the version
 * before, its padding included. The pointers are the snapshot's, valid until
 * it is filled again or freed. Counts "since" only grow; the rest tell the
 * moment of `taken_at_ms`, summed over the open connections. Each figure is
 * read on its own, not all at one instant: figures that change meanwhile may
 * differ by what changed. */
typedef struct pelto_transport_stats {
    size_t size;
    size_t connection_size;
    size_t operation_size;
    /* The library's: what the pointers point into. */
    struct pelto_transport_stats_storage* storage;
    /* 1: a server's; 0: a client's connection. */
    int32_t server;
    /* The server's address; a client's: the one it connected to. */
    const char* address;
    /* When it was taken, in ms since the Unix epoch. */
    int64_t taken_at_ms;
    /* Of the open connections (connection_count), those of clients; a
     * server's: the clients that have come since it started, the TLS
     * handshakes in progress (not yet connections), and the connections
     * closed as they came since it started (past max_connections, of a Unix
     * user not allowed, or whose TLS handshake failed or did not end in
     * time); its max_connections (a client's: 1). */
    uint64_t clients;
    uint64_t clients_since_start;
    uint64_t handshakes;
    uint64_t connections_refused;
    uint64_t max_connections;
    /* The connections' calls_in_progress, calls_waiting, calls_to_peer and
     * workers_held, summed; the process's workers: the most it runs
     * (worker_threads, the largest any server or connection asked for) and
     * the threads it runs now. */
    uint64_t calls_in_progress;
    uint64_t calls_waiting;
    uint64_t calls_to_peers;
    uint64_t workers_held;
    uint64_t worker_threads;
    uint64_t workers;
    /* The connections' bytes_unread_by_peer and bytes_received_unread,
     * summed; the budget: what the connections hold together (their
     * bytes_held, with what connections already ended still hold until the
     * RPC system lets go of it), and the most they may (max_bytes_total). */
    uint64_t bytes_unread_by_peers;
    uint64_t bytes_received_unread;
    uint64_t budget_used_bytes;
    uint64_t budget_limit_bytes;
    /* Since the start, over every connection there has been: the calls of
     * operations run (the sum of the operations' calls), the calls refused by
     * a bound and for an argument, the heartbeats missed. */
    uint64_t calls;
    uint64_t calls_refused;
    uint64_t calls_refused_for_arguments;
    uint64_t heartbeats_missed;
    /* Each open connection, in no set order; each operation of the flat
     * lists (every interface's, in their order); the bounds of the latency
     * buckets, in ns, the last UINT64_MAX (none). */
    size_t connection_count;
    const pelto_transport_connection_stats_t* connections;
    size_t operation_count;
    const pelto_transport_operation_stats_t* operations;
    size_t latency_bucket_count;
    const uint64_t* latency_bounds_ns;
} pelto_transport_stats_t;

/* Empties `stats` and sets the three sizes as this header has them: inline,
 * so that they are the caller's. */
static inline void pelto_transport_stats_init(pelto_transport_stats_t* stats) {
    memset(stats, 0, sizeof(*stats));
    stats->size = sizeof(pelto_transport_stats_t);
    stats->connection_size = sizeof(pelto_transport_connection_stats_t);
    stats->operation_size = sizeof(pelto_transport_operation_stats_t);
}

/* A snapshot of `server` (of `client`'s connection) into `stats`, which
 * pelto_transport_stats_init has prepared: 1, or 0 with one report for a
 * null argument or sizes smaller than this version's structs (then `stats`
 * is left as it was). A client whose connection has been lost shows no
 * connection, and what it counted before. */
PELTO_TRANSPORT_API int pelto_transport_server_stats(pelto_transport_server_t* server, pelto_transport_stats_t* stats);
PELTO_TRANSPORT_API int pelto_transport_client_stats(pelto_transport_client_t* client, pelto_transport_stats_t* stats);

/* Lets go of what the snapshot holds, and empties it as
 * pelto_transport_stats_init does (its sizes stay). Null is ignored. */
PELTO_TRANSPORT_API void pelto_transport_stats_free(pelto_transport_stats_t* stats);

/* The snapshot as text in the exposition format of Prometheus (version
 * 0.0.4, "text/plain; version=0.0.4"): a HELP and a TYPE line for each metric,
 * each sample labelled with side="server" or "client" and the address, a
 * connection's with its name as connection="..." (its peer in
 * pelto_transport_connection_info), an operation's with object_type and
 * operation (only operations called or refused at least once), latencies as
 * the histogram pelto_transport_operation_latency_seconds. Written into
 * `buffer` as snprintf does: at most `capacity` bytes, the last a NUL; the
 * length of the whole text is returned, so that a call with a null buffer and
 * 0 tells how much room it needs. 0 for a snapshot not filled. */
PELTO_TRANSPORT_API size_t pelto_transport_stats_text(const pelto_transport_stats_t* stats, char* buffer,
                                                      size_t capacity);

#ifdef __cplusplus
}
#endif

#endif /* PELTO_TRANSPORT_H */
