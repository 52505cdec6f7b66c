// A connection's socket as a KJ stream that wakes its loop only for what the
// connection waits for. KJ's own socket stream watches every socket for
// writability, edge-triggered, and a Unix or TCP socket turns writable again
// each time the peer reads from it: every message sent woke its sender's loop
// once more when the peer took it. This one watches for writability only
// while a write waits for room, and reads what the socket holds in one system
// call, handing it out from a buffer, where KJ's stream made two or three
// per message.
#ifndef PELTO_TRANSPORT_SOCKET_STREAM_H
#define PELTO_TRANSPORT_SOCKET_STREAM_H

#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <kj/debug.h>

#include <cstddef>
#include <memory>

namespace pelto::transport {

// Owns `fd`, a connected socket in non-blocking mode; on `port`'s loop
// thread only.
kj::Own<kj::AsyncIoStream> socketStream(kj::UnixEventPort& port, int fd);

// A descriptor of its own for the socket of a stream KJ made (it closes its
// own with the stream); throws when the stream has none.
int socketOf(kj::AsyncIoStream& stream);

// Bytes that a stream of socketStream has read from its socket and not yet
// handed out; 0 for any other stream.
std::size_t bufferedBytes(const kj::AsyncIoStream& stream);

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_SOCKET_STREAM_H
