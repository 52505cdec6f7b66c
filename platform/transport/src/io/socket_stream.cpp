// The connection's socket stream: buffered reads, writability watched only
// while a write waits.
#include "io/socket_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace pelto::transport {

namespace {

// What one read takes at most into the stream's buffer: a call's messages and
// more. A read of more than this goes straight into the reader's memory.
constexpr std::size_t kReadBuffer = std::size_t{8} << 10;

// As KJ types the errors of its own socket streams: those that mean the peer
// or the path to it has gone end the connection, the rest are faults. A peer
// that went without reading what it was sent resets the connection: that is
// said as what it is, not as the system call that found it.
kj::Exception failure(const char* call, int error) {
    switch (error) {
        case ECONNRESET:
            return {kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__, kj::str("the peer reset the connection")};
        case EPIPE:
            return {kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__, kj::str("the peer closed the connection")};
        case ECONNABORTED:
        case ENOTCONN:
        case ETIMEDOUT:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
        case ENETRESET:
            return {kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__, kj::str(call, ": ", std::strerror(error))};
        default: return {kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::str(call, ": ", std::strerror(error))};
    }
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

class SocketStream final : public kj::AsyncIoStream {
public:
    SocketStream(kj::UnixEventPort& port, int fd)
        : port_(port), fd_(fd), readable_(port, fd, kj::UnixEventPort::FdObserver::OBSERVE_READ) {}

    std::size_t buffered() const { return end_ - begin_; }

    kj::Promise<std::size_t> tryRead(void* buffer, std::size_t minBytes, std::size_t maxBytes) override {
        auto* out = static_cast<kj::byte*>(buffer);
        const std::size_t taken = std::min(buffered(), maxBytes);
        if (taken > 0) std::memcpy(out, buffer_ + begin_, taken);
        begin_ += taken;
        if (taken >= minBytes) return taken;
        return readMore(out + taken, minBytes - taken, maxBytes - taken, taken);
    }

    kj::Promise<void> write(const void* buffer, std::size_t size) override {
        auto piece = kj::heap<kj::ArrayPtr<const kj::byte>>(static_cast<const kj::byte*>(buffer), size);
        auto written = writeFrom(kj::arrayPtr(piece.get(), 1), 0);
        return written.attach(kj::mv(piece));
    }

    kj::Promise<void> write(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces) override {
        return writeFrom(pieces, 0);
    }

    kj::Promise<void> whenWriteDisconnected() override {
        KJ_IF_MAYBE (disconnected, writeDisconnected_) {
            return disconnected->addBranch();
        }
        auto fork = readable_.whenWriteDisconnected().fork();
        auto branch = fork.addBranch();
        writeDisconnected_ = kj::mv(fork);
        return branch;
    }

    void shutdownWrite() override {
        if (::shutdown(fd_, SHUT_WR) != 0) kj::throwFatalException(failure("shutdown", errno));
    }
    void abortRead() override {
        if (::shutdown(fd_, SHUT_RD) != 0) kj::throwFatalException(failure("shutdown", errno));
    }

    void getsockopt(int level, int option, void* value, kj::uint* length) override {
        socklen_t size = *length;
        if (::getsockopt(fd_, level, option, value, &size) != 0) kj::throwFatalException(failure("getsockopt", errno));
        *length = size;
    }
    void setsockopt(int level, int option, const void* value, kj::uint length) override {
        if (::setsockopt(fd_, level, option, value, length) != 0) {
            kj::throwFatalException(failure("setsockopt", errno));
        }
    }
    void getsockname(struct sockaddr* address, kj::uint* length) override {
        socklen_t size = *length;
        if (::getsockname(fd_, address, &size) != 0) kj::throwFatalException(failure("getsockname", errno));
        *length = size;
    }
    void getpeername(struct sockaddr* address, kj::uint* length) override {
        socklen_t size = *length;
        if (::getpeername(fd_, address, &size) != 0) kj::throwFatalException(failure("getpeername", errno));
        *length = size;
    }
    kj::Maybe<int> getFd() const override { return fd_.get(); }

private:
    // Reads until `minBytes` have come or the peer has closed (then fewer),
    // until the socket has nothing more before it waits: its readiness is
    // told once per change, so a wait starts only from an empty socket.
    kj::Promise<std::size_t> readMore(kj::byte* out, std::size_t minBytes, std::size_t maxBytes, std::size_t already) {
        for (;;) {
            const bool direct = maxBytes >= kReadBuffer;
            const ssize_t n = direct ? ::read(fd_, out, maxBytes) : ::read(fd_, buffer_, kReadBuffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (!wouldBlock(errno)) return failure("read", errno);
                return readable_.whenBecomesReadable().then(
                    [this, out, minBytes, maxBytes, already] { return readMore(out, minBytes, maxBytes, already); });
            }
            if (n == 0) return already;  // the end: fewer than asked for
            auto got = static_cast<std::size_t>(n);
            if (!direct) {
                begin_ = 0;
                end_ = got;
                got = std::min(got, maxBytes);
                if (got > 0) std::memcpy(out, buffer_, got);
                begin_ = got;
            }
            out += got;
            already += got;
            maxBytes -= got;
            if (got >= minBytes) return already;
            minBytes -= got;
        }
    }

    // Writes the pieces from byte `skip` of the first on; waits for room
    // only when the socket has none.
    kj::Promise<void> writeFrom(kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> pieces, std::size_t skip) {
        for (;;) {
            while (pieces.size() > 0 && skip >= pieces[0].size()) {
                skip -= pieces[0].size();
                pieces = pieces.slice(1, pieces.size());
            }
            if (pieces.size() == 0) {
                stopWatchingWrites();
                return kj::READY_NOW;
            }
            iovec vectors[IOV_MAX < 64 ? IOV_MAX : 64];
            std::size_t count = 0;
            for (; count < pieces.size() && count < sizeof(vectors) / sizeof(vectors[0]); ++count) {
                const std::size_t from = count == 0 ? skip : 0;
                vectors[count].iov_base = const_cast<kj::byte*>(pieces[count].begin() + from);
                vectors[count].iov_len = pieces[count].size() - from;
            }
            const ssize_t n = ::writev(fd_, vectors, static_cast<int>(count));
            if (n < 0) {
                if (errno == EINTR) continue;
                if (!wouldBlock(errno)) return failure("writev", errno);
                return whenWritable().then([this, pieces, skip] { return writeFrom(pieces, skip); });
            }
            skip += static_cast<std::size_t>(n);
        }
    }

    // Watched through a descriptor of its own, which one epoll set may hold
    // beside the one watched for reads.
    kj::Promise<void> whenWritable() {
        if (writable_.get() == nullptr) {
            if (writeFd_.get() < 0) {
                const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
                if (copy < 0) return failure("fcntl", errno);
                writeFd_ = kj::AutoCloseFd(copy);
            }
            writable_ =
                kj::heap<kj::UnixEventPort::FdObserver>(port_, writeFd_, kj::UnixEventPort::FdObserver::OBSERVE_WRITE);
        }
        return writable_->whenBecomesWritable();
    }

    void stopWatchingWrites() { writable_ = nullptr; }

    kj::UnixEventPort& port_;
    kj::AutoCloseFd fd_;
    kj::AutoCloseFd writeFd_;                          // a copy of fd_, while writes wait or have waited
    kj::UnixEventPort::FdObserver readable_;           // before fd_ closes
    kj::Own<kj::UnixEventPort::FdObserver> writable_;  // while a write waits for room
    kj::Maybe<kj::ForkedPromise<void>> writeDisconnected_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    kj::byte buffer_[kReadBuffer];
};

}  // namespace

kj::Own<kj::AsyncIoStream> socketStream(kj::UnixEventPort& port, int fd) { return kj::heap<SocketStream>(port, fd); }

int socketOf(kj::AsyncIoStream& stream) {
    KJ_IF_MAYBE (fd, stream.getFd()) {
        const int copy = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) kj::throwFatalException(failure("fcntl", errno));
        return copy;
    }
    kj::throwFatalException(KJ_EXCEPTION(FAILED, "the stream has no socket"));
}

std::size_t bufferedBytes(const kj::AsyncIoStream& stream) {
    const auto* socket = dynamic_cast<const SocketStream*>(&stream);
    return socket != nullptr ? socket->buffered() : 0;
}

}  // namespace pelto::transport
