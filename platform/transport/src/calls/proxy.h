// The calling side of every operation: the proxy of an object of the peer's,
// a flat object built with PELTO_TRANSPORT_TAG whose callbacks (ProxyCall)
// send each operation to the peer. Its data is its Import (its entry in the
// connection's imports), freed by its destroy callback.
#ifndef PELTO_TRANSPORT_PROXY_H
#define PELTO_TRANSPORT_PROXY_H

#include <pelto/common_lists.h>
#include <pelto/transport.h>

#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>

#include "base/diagnostics.h"
#include "base/placement.h"
#include "calls/listeners.h"
#include "calls/wire_kinds.h"
#include "calls/wire_schema.h"
#include "rpc/connection.h"
#include "rpc/runtime.h"
#include "threads/routing.h"
#include "threads/workers.h"

namespace pelto::transport {

// ---- calling side ----------------------------------------------------------------

template <class Op, class Arguments = typename Op::Arguments>
struct ProxyCall;

// The calling thread hands the request to the loop, then waits for the
// results, running the calls the peer makes back to it meanwhile (Waiter).
template <class Op, class... A>
struct ProxyCall<Op, lists::List<A...>> {
    using H = typename Op::Handle;
    using R = typename Op::Result;
    using Flat = typename R::Flat;

    struct Received {
        std::conditional_t<std::is_void_v<Flat>, std::nullptr_t, Flat> result{};
        pelto__int_t out = 0;
    };

    static Flat call(H* self, typename A::Flat... arguments) {
        Import& import = *static_cast<Import*>(lists::ObjectTraits<H>::data(self));
        const Link& link = *import.link;
        if (!link.isOpen()) return Result<R>::fallback();
        if (link.onLoopThread()) {
            PELTO_TRANSPORT_REPORT(kMisuse, "pelto_%s_%s called on the transport's event loop",
                                   lists::ObjectTraits<H>::name, Op::name);
            return Result<R>::fallback();
        }
        const Placement::Call placed;
        Waiter waiter(identityFor(link), Waiter::newCall());
        Received received;
        const auto deadline = callDeadline(link.callTimeout);
        const DeadlineScope bound(deadline);
        // The request is built and sent on the loop; this thread does not wait
        // for that, only for the answer.
        std::unique_ptr<Task> starting = makeTask([&] {
            try {
                start(link, import, waiter, received, arguments...);
            } catch (const kj::Exception& exception) {
                waiter.finish(kj::cp(exception));
            } catch (const std::exception& exception) {
                waiter.finish(PELTO_TRANSPORT_EXCEPTION(FAILED, exception.what()));
            }
        });
        if (!link.post(starting)) return Result<R>::fallback();
        bool timedOut = false;
        kj::Maybe<kj::Exception> ended = waiter.wait(deadline, timedOut);
        if (timedOut) {
            // The cancel follows the request on the same channel, so it finds
            // the call however busy the loop is; an answer already on its way
            // is taken all the same.
            std::unique_ptr<Task> cancelling = makeTask([link = import.link, call = waiter.call()] {
                if (Connection* const connection = link->connection) {
                    connection->cancelOutgoing(call, PELTO_TRANSPORT_EXCEPTION(FAILED, "no answer in time"));
                }
            });
            if (!link.post(cancelling)) waiter.finish(KJ_EXCEPTION(DISCONNECTED, "the connection has ended"));
            ended = waiter.wait(std::chrono::steady_clock::time_point::max(), timedOut);
            renewThreadNumber(waiter.identity());
        }
        KJ_IF_MAYBE (failure, ended) {
            // Results that came in before the call failed are given back.
            if constexpr (!std::is_void_v<Flat>) {
                if (received.result != nullptr) lists::release(received.result);
            }
            return failed(*failure);
        }
        (writeOut<A>(arguments, received.out), ...);
        if constexpr (std::is_void_v<Flat>) {
            return;
        } else {
            return received.result;
        }
    }

private:
    static Flat failed(const kj::Exception& exception) {
        if (exception.getType() != kj::Exception::Type::DISCONNECTED) {
            PELTO_TRANSPORT_REPORT(kCallFailed, "pelto_%s_%s failed: %s", lists::ObjectTraits<H>::name, Op::name,
                                   exception.getDescription().cStr());
        }
        return Result<R>::fallback();
    }

    // On the loop: sends the request, once the connection has room for it;
    // its results are decoded into `received` on the loop, before the waiter
    // is told.
    static void start(const Link& link, Import& import, Waiter& waiter, Received& received,
                      typename A::Flat... arguments) {
        Connection* const connection = link.connection;
        capnp::DynamicCapability::Client* capability = nullptr;
        KJ_IF_MAYBE (present, import.capability) {
            capability = present;
        }
        if (connection == nullptr || capability == nullptr) {
            kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "the connection has ended"));
        }
        const MethodWire& wire = OperationWire<Op>::get();
        auto request = capability->newRequest(wire.method);
        [[maybe_unused]] MessageSize size(connection->maxMessageBytes());
        [[maybe_unused]] std::size_t index = 0;
        (Argument<A>::put(request, wire.arguments[index++], arguments, *connection, size), ...);
        request.set(wire.thread, waiter.identity().thread);
        request.set(wire.nestedIn, waiter.identity().nestedIn);
        const std::uint64_t bytes = request.totalSize().wordCount * sizeof(capnp::word);
        KJ_REQUIRE(bytes + kMessageOverheadBytes <= connection->maxMessageBytes(),
                   "the arguments are too large to send (max_message_bytes)");
        connection->sendWhenRoom(waiter, bytes, [&link, &received, arguments..., request = kj::mv(request)]() mutable {
            return request.send().then(
                [&link, &received, arguments...](capnp::Response<capnp::DynamicStruct>&& response) {
                    Connection* const open = link.connection;
                    KJ_REQUIRE(open != nullptr, "the connection has ended");
                    Notice<Op>::answered(*open, arguments...);
                    [[maybe_unused]] const MethodWire& replyWire = OperationWire<Op>::get();
                    static_cast<void>(received);  // nothing to receive for some operations
                    if constexpr (!std::is_void_v<Flat>) {
                        received.result = Result<R>::receive(response, replyWire, *open);
                    }
                    if constexpr (OperationWire<Op>::hasOut) {
                        received.out = response.get(replyWire.out).template as<std::int32_t>();
                    }
                });
        });
    }

    template <class Kind, class T>
    static void writeOut(T argument, pelto__int_t value) {
        if constexpr (std::is_same_v<Kind, lists::IntOut>) {
            if (argument != nullptr) *argument = value;
        }
    }
};

// ---- proxies -------------------------------------------------------------------

// Called by the flat layer on the thread that dropped the last reference: the
// Import goes to the loop, which forgets it and drops the capability
// (releasing the object in the peer), and this returns at once. Until then
// the loop may still find the Import: `dying`, set here under its mutex
// before the flat layer frees the object, tells it not to touch the handle.
template <class H>
void proxyDestroy(H* handle) {
    std::unique_ptr<Import> import(static_cast<Import*>(lists::ObjectTraits<H>::data(handle)));
    {
        const std::lock_guard<std::mutex> lock(import->mutex);
        import->dying = true;
    }
    const std::shared_ptr<Link> link = import->link;
    const auto drop = [](Import& dropped) {
        if (Connection* const connection = dropped.link->connection) connection->forget(dropped);
        dropped.capability = nullptr;
    };
    if (link->onLoopThread()) {
        drop(*import);
        return;
    }
    std::unique_ptr<Task> dropping =
        makeTask([import = std::move(import), drop, pending = Releases::Pending()] { drop(*import); });
    // A loop that has ended dropped every capability before it did.
    if (!link->post(dropping)) dropping.reset();
}

template <class H, class... Ops>
typename lists::ObjectTraits<H>::Callbacks makeProxyCallbacks(lists::List<Ops...>) {
    typename lists::ObjectTraits<H>::Callbacks callbacks{};
    ((callbacks.*(Ops::callback) = &ProxyCall<Ops>::call), ...);
    return callbacks;
}

template <class H>
const typename lists::ObjectTraits<H>::Callbacks& proxyCallbacks() {
    static const auto callbacks = makeProxyCallbacks<H>(typename lists::ObjectTraits<H>::Operations{});
    return callbacks;
}

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_PROXY_H
