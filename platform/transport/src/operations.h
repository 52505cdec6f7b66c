// The objects that cross: both sides of every operation, driven by the lists of
// <pelto/common_lists.h>.
//
//   calling side   a flat object built with PELTO_TRANSPORT_TAG whose callbacks
//                  (Forward) send each operation to the peer;
//   serving side   an ExportServer per flat object sent to the peer, whose
//                  dispatch (Serve) calls the flat function there.
//
// Ownership on the way: a forwarding object's data is its Import, freed by its
// destroy callback; an ExportServer holds one reference on its handle, given
// back on a worker when the peer has released it; an operation that arrives is
// decoded on the loop into arguments that the thread serving it owns and gives
// back. An argument the flat interface does not allow (a null value, an
// object of another type, a field of the wrong type) refuses the call before
// any of it runs.
#ifndef PELTO_TRANSPORT_OPERATIONS_H
#define PELTO_TRANSPORT_OPERATIONS_H

#include <pelto/common_lists.h>
#include <pelto/transport.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "codec.h"
#include "connection.h"
#include "diagnostics.h"
#include "dispatch.h"
#include "listeners.h"
#include "runtime.h"
#include "wire_schema.h"
#include "workers.h"

namespace pelto::transport {

template <class H>
std::uint64_t interfaceId() {
    return interfaceSchema<H>().getProto().getId();
}

// ---- arguments and results, by kind ----------------------------------------------
//
// put      calling side: the flat argument into its parameter;
// take     serving side: the parameter into what the worker holds (Held), whose
//          pass() is the flat argument and whose destruction gives it back.

template <class Kind>
struct Argument;

template <class Number, class WireNumber>
struct NumberArgument {
    struct Held {
        Number value = 0;
        Number pass() { return value; }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, Number value, Connection&,
                    SizeBudget&) {
        params.set(field, static_cast<WireNumber>(value));
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
        return Held{static_cast<Number>(params.get(field).as<WireNumber>())};
    }
};

template <>
struct Argument<lists::Int> : NumberArgument<pelto__int_t, std::int32_t> {};
template <>
struct Argument<lists::TransferResult> : NumberArgument<pelto_transfer_result_t, std::int32_t> {};
template <>
struct Argument<lists::Bool> : NumberArgument<pelto__boolean_t, unsigned char> {};

// The value the caller's integer holds goes, and the value it holds after the
// call comes back, so a callee that does not write it leaves it as it was.
template <>
struct Argument<lists::IntOut> {
    struct Held {
        pelto__int_t value = 0;
        pelto__int_t* pass() { return &value; }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, pelto__int_t* out,
                    Connection&, SizeBudget&) {
        params.set(field, out != nullptr ? *out : 0);
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
        return Held{params.get(field).as<std::int32_t>()};
    }
};

// A null string is an absent parameter.
template <>
struct Argument<lists::String> {
    struct Held {
        OwnedString string;
        pelto__string_h pass() { return string.get(); }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, pelto__string_h text,
                    Connection&, SizeBudget& budget) {
        if (text != nullptr) params.set(field, bytesOf(text, budget));
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
        if (!params.has(field)) return {};
        return Held{OwnedString(stringOf(params.get(field).as<capnp::Data>()))};
    }
};

// A value argument is borrowed and never null in the flat interface, so a
// peer's null one refuses the call; one of this process may be null (the
// caller's own fault), and goes as it is.
template <class H>
struct Argument<lists::Value<H>> {
    struct Held {
        OwnedValue<H> value;
        H* pass() { return value.get(); }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, H* value, Connection&,
                    SizeBudget& budget) {
        if (value != nullptr) encodeValue(params.init(field).template as<capnp::DynamicStruct>(), value, budget);
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection&) {
        if (!params.has(field)) {
            kj::throwFatalException(PELTO_TRANSPORT_EXCEPTION(FAILED, "a null ", lists::ValueTraits<H>::name,
                                                              " argument, which the flat interface does not allow"));
        }
        return Held{OwnedValue<H>(decodeValue<H>(params.get(field).template as<capnp::DynamicStruct>()))};
    }
};

template <class H>
struct Argument<lists::Object<H>> {
    struct Held {
        OwnedObject<H> object;  // given back on the worker
        H* pass() { return object.get(); }
    };
    static void put(capnp::DynamicStruct::Builder params, capnp::StructSchema::Field field, H* object,
                    Connection& connection, SizeBudget&) {
        if (object == nullptr) return;
        params.set(field,
                   connection.capabilityFor(object).template castAs<capnp::DynamicCapability>(interfaceSchema<H>()));
    }
    static Held take(capnp::DynamicStruct::Reader params, capnp::StructSchema::Field field, Connection& connection) {
        if (!params.has(field)) return {};
        return Held{OwnedObject<H>(connection.handleFor<H>(params.get(field).template as<capnp::DynamicCapability>()))};
    }
};

// hold     serving side: what the flat function returned, until it is sent;
// send     serving side, on the loop: into the results, consuming what is held;
// receive  calling side: the result for the caller (one reference, or a string
//          it owns); fallback: what a failed call returns.
template <class Kind>
struct Result;

template <>
struct Result<lists::Void> {
    struct Held {};
    static bool empty(const Held&) { return true; }
    static void send(capnp::DynamicStruct::Builder, const MethodWire&, Held&, Connection&) {}
    static void fallback() {}
};

template <>
struct Result<lists::String> {
    using Held = OwnedString;
    static bool empty(const Held& held) { return held.get() == nullptr; }
    static void send(capnp::DynamicStruct::Builder results, const MethodWire& wire, Held& held, Connection&) {
        SizeBudget budget;
        const OwnedString text(held.release());
        results.set(wire.result, bytesOf(text.get(), budget));
    }
    static pelto__string_h receive(capnp::DynamicStruct::Reader results, const MethodWire& wire, Connection&) {
        return stringOf(results.get(wire.result).as<capnp::Data>());
    }
    static pelto__string_h fallback() { return pelto_string__construct(""); }
};

template <class H>
struct Result<lists::Object<H>> {
    using Held = OwnedObject<H>;
    static bool empty(const Held& held) { return held.get() == nullptr; }
    static void send(capnp::DynamicStruct::Builder results, const MethodWire& wire, Held& held, Connection& connection);
    static H* receive(capnp::DynamicStruct::Reader results, const MethodWire& wire, Connection& connection) {
        if (!results.has(wire.result)) return nullptr;
        return connection.handleFor<H>(results.get(wire.result).template as<capnp::DynamicCapability>());
    }
    static H* fallback() { return nullptr; }
};

// ---- calling side ----------------------------------------------------------------

template <class Op, class Arguments = typename Op::Arguments>
struct Forward;

// The calling thread hands the request to the loop, then waits for the
// results, running the calls the peer makes back to it meanwhile (Waiter).
template <class Op, class... A>
struct Forward<Op, lists::List<A...>> {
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
        Waiter waiter(chainFor(link, link.serverSide));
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
            // The request goes; an answer already on its way is taken all the same.
            try {
                link.run([&] {
                    if (Connection* const connection = link.connection) {
                        connection->cancelOutgoing(waiter, PELTO_TRANSPORT_EXCEPTION(FAILED, "no answer in time"));
                    } else {
                        waiter.finish(KJ_EXCEPTION(DISCONNECTED, "the connection has ended"));
                    }
                });
            } catch (const kj::Exception&) {
                waiter.finish(KJ_EXCEPTION(DISCONNECTED, "the connection has ended"));
            }
            ended = waiter.wait(std::chrono::steady_clock::time_point::max(), timedOut);
            renewChain(waiter.chain());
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

    // On the loop: sends the request; its results are decoded into `received`
    // on the loop, before the waiter is told.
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
        [[maybe_unused]] SizeBudget budget;
        [[maybe_unused]] std::size_t index = 0;
        (Argument<A>::put(request, wire.arguments[index++], arguments, *connection, budget), ...);
        request.set(wire.thread, waiter.chain());
        KJ_REQUIRE(request.totalSize().wordCount <= kMaxMessageWords - 1024, "the arguments are too large to send");
        connection->startOutgoing(
            waiter,
            request.send().then([&link, &received, arguments...](capnp::Response<capnp::DynamicStruct>&& response) {
                Connection* const open = link.connection;
                KJ_REQUIRE(open != nullptr, "the connection has ended");
                Notice<Op>::answered(*open, arguments...);
                [[maybe_unused]] const MethodWire& replyWire = OperationWire<Op>::get();
                static_cast<void>(received);  // nothing to receive for some operations
                if constexpr (!std::is_void_v<Flat>) received.result = Result<R>::receive(response, replyWire, *open);
                if constexpr (OperationWire<Op>::hasOut) {
                    received.out = response.get(replyWire.out).template as<std::int32_t>();
                }
            }));
    }

    template <class Kind, class T>
    static void writeOut(T argument, pelto__int_t value) {
        if constexpr (std::is_same_v<Kind, lists::IntOut>) {
            if (argument != nullptr) *argument = value;
        }
    }
};

// ---- serving side ------------------------------------------------------------------

template <class Op, class Arguments = typename Op::Arguments>
struct Serve;

template <class Op, class... A>
struct Serve<Op, lists::List<A...>> {
    using H = typename Op::Handle;
    using R = typename Op::Result;

    // What the thread serving one call needs, and owns.
    struct Job {
        std::shared_ptr<Link> link;
        std::uint64_t call = 0;
        std::uint64_t chain = 0;
        Activity::Token running;
        std::shared_ptr<std::atomic<bool>> abandoned;
        OwnedObject<H> target;
        std::tuple<typename Argument<A>::Held...> arguments;
        typename Result<R>::Held result;
        pelto__int_t out = 0;
        std::string failure;  // what the flat call threw, if it did
    };

    // On the loop: admits the call within the connection's bounds, decodes
    // its parameters, hands it to the thread that serves it (dispatch.h), and
    // resolves when its results have been sent back. A call refused runs
    // nothing.
    static kj::Promise<void> call(Connection& connection, H* handle, const void* object, CallContext context) {
        const MethodWire& wire = OperationWire<Op>::get();
        const auto params = context.getParams();
        const std::uint64_t bytes = params.totalSize().wordCount * sizeof(capnp::word);
        KJ_IF_MAYBE (refusal, connection.admit(bytes)) {
            return PELTO_TRANSPORT_EXCEPTION(OVERLOADED, "refused: ", *refusal);
        }
        auto job = std::make_unique<Job>(Job{connection.link(),
                                             0,
                                             params.get(wire.thread).template as<std::uint64_t>(),
                                             Activity::Token(connection.link()->activity),
                                             std::make_shared<std::atomic<bool>>(false),
                                             {},
                                             {},
                                             {},
                                             0,
                                             {}});
        lists::ObjectTraits<H>::addRef(handle);  // not the last: the ExportServer holds one
        job->target = OwnedObject<H>(handle);
        try {
            take(connection, params, *job, std::index_sequence_for<A...>{});
        } catch (...) {
            const std::string reason = describe(std::current_exception());
            PELTO_TRANSPORT_REPORT(kCallRefused, "refused pelto_%s_%s from %s: %s", lists::ObjectTraits<H>::name,
                                   Op::name, connection.peerName().c_str(), reason.c_str());
            // What was taken is given back on a worker.
            connection.runtime().workers.post(makeTask([job = std::move(job)] {}));
            return PELTO_TRANSPORT_EXCEPTION(FAILED, "refused: ", reason.c_str());
        }
        context.releaseParams();
        Notice<Op>::arrived(connection, handle);
        auto done = kj::newPromiseAndFulfiller<void>();
        const std::uint64_t id = connection.beginServed(context, kj::mv(done.fulfiller), bytes);
        job->call = id;
        const std::uint64_t chain = job->chain;
        // A caller that gives up sends Cap'n Proto's Finish: the call is then
        // let go of, and runs nothing if it has not begun.
        context.allowCancellation();
        auto served = connection.whenServed(id, kj::mv(done.promise)).attach(kj::defer([abandoned = job->abandoned] {
            abandoned->store(true, std::memory_order_release);
        }));
        connection.route(chain, object, makeTask([job = std::move(job)]() mutable { run(std::move(job)); }));
        return served;
    }

private:
    template <std::size_t... I>
    static void take([[maybe_unused]] Connection& connection, [[maybe_unused]] capnp::DynamicStruct::Reader params,
                     [[maybe_unused]] Job& job, std::index_sequence<I...>) {
        [[maybe_unused]] const MethodWire& wire = OperationWire<Op>::get();
        ((std::get<I>(job.arguments) = Argument<A>::take(params, wire.arguments[I], connection)), ...);
    }

    static std::string describe(std::exception_ptr thrown) {
        try {
            std::rethrow_exception(thrown);
        } catch (const kj::Exception& exception) {
            return exception.getDescription().cStr();
        } catch (const std::exception& exception) {
            return exception.what();
        } catch (...) {
            return "an exception";
        }
    }

    template <std::size_t... I>
    static void invoke(Job& job, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<typename R::Flat>) {
            Op::function(job.target.get(), std::get<I>(job.arguments).pass()...);
        } else {
            job.result = typename Result<R>::Held(Op::function(job.target.get(), std::get<I>(job.arguments).pass()...));
        }
    }

    static pelto__int_t outValue(Job& job) {
        pelto__int_t out = 0;
        std::apply([&](auto&... held) { ((out = outOf(held, out)), ...); }, job.arguments);
        return out;
    }
    template <class Held>
    static pelto__int_t outOf(Held& held, pelto__int_t otherwise) {
        if constexpr (std::is_same_v<Held, Argument<lists::IntOut>::Held>) {
            return held.value;
        } else {
            return otherwise;
        }
    }

    // On the serving thread. A call whose connection has ended, or whose
    // caller has given up, before it began does not run: its caller has had
    // the defaults. The arguments are given back here; the results go to the
    // loop, which sends them without this thread waiting for it.
    static void run(std::unique_ptr<Job> job) {
        if (job->link->isOpen() && !job->abandoned->load(std::memory_order_acquire)) {
            const ServingScope serving(job->link.get(), job->chain);
            try {
                invoke(*job, std::index_sequence_for<A...>{});
            } catch (...) {
                job->failure = describe(std::current_exception());
                if (job->failure.empty()) job->failure = "an exception";
            }
        }
        job->out = outValue(*job);
        {
            // Until the arguments are given back, a settling peer waits.
            const Releases::Pending pending;
            job->arguments = {};
            job->target = {};
        }
        const std::shared_ptr<Link> link = job->link;
        std::unique_ptr<Task> replying = makeTask([job = std::move(job)]() mutable { reply(std::move(job)); });
        if (!link->post(replying)) replying.reset();  // the loop has gone, and the call with it
    }

    // On the loop. What is not sent (the call has ended) is given back on a
    // worker: the last reference to an object may run its destroy callback.
    static void reply(std::unique_ptr<Job> job) {
        Connection* const connection = job->link->connection;
        if (connection != nullptr) {
            KJ_IF_MAYBE (served, connection->takeServed(job->call)) {
                if (!job->failure.empty()) {
                    served->fulfiller->reject(
                        PELTO_TRANSPORT_EXCEPTION(FAILED, "the operation threw: ", job->failure.c_str()));
                } else KJ_IF_MAYBE (context, served->context) {
                    try {
                        const MethodWire& wire = OperationWire<Op>::get();
                        auto results = context->getResults();
                        Result<R>::send(results, wire, job->result, *connection);
                        if constexpr (OperationWire<Op>::hasOut) results.set(wire.out, job->out);
                        served->fulfiller->fulfill();
                    } catch (const kj::Exception& exception) {
                        served->fulfiller->reject(kj::cp(exception));
                    } catch (const std::exception& exception) {
                        served->fulfiller->reject(KJ_EXCEPTION(FAILED, "the results cannot be sent", exception.what()));
                    }
                }
            }
        }
        // Once its results are sent, what is left of the job runs no user code
        // as it goes; results still held may (an object's last reference), so
        // they go on a worker.
        if (Result<R>::empty(job->result)) return;
        WorkerPool& workers = *job->link->workers;
        workers.post(makeTask([job = std::move(job), pending = Releases::Pending()] {}));
    }
};

// An object of this process as the peer sees it. It may outlive its connection
// by a few turns of the loop (a call in progress holds it), so it reaches the
// connection through the link, and the runtime, which outlives every turn.
template <class H>
class ExportServer final : public ExportServerBase {
public:
    ExportServer(Connection& connection, H* handle)
        : ExportServerBase(interfaceSchema<H>()),
          runtime_(connection.runtime()),
          link_(connection.link()),
          handle_(handle) {}

    // On the loop, once the peer and every call in progress have let go. The
    // reference goes back on a worker, which reports what a destroy callback
    // throws (there is no releaser to throw to).
    ~ExportServer() {
        if (Connection* const connection = link_->connection) connection->forgetExport(handle_);
        runtime_.workers.post(
            makeTask([handle = handle_, pending = Releases::Pending()] { lists::ObjectTraits<H>::removeRef(handle); }));
    }

    kj::Promise<void> call(capnp::InterfaceSchema::Method method, CallContext context) override {
        return dispatch(typename lists::ObjectTraits<H>::Operations{}, method.getOrdinal(), context);
    }

private:
    template <class... Ops>
    kj::Promise<void> dispatch(lists::List<Ops...>, unsigned ordinal, CallContext context) {
        using Handler = kj::Promise<void> (*)(Connection&, H*, const void*, CallContext);
        static constexpr Handler handlers[] = {&Serve<Ops>::call...};
        KJ_REQUIRE(ordinal < sizeof...(Ops), "no such operation");
        Connection* const connection = link_->connection;
        if (connection == nullptr) return KJ_EXCEPTION(DISCONNECTED, "the connection has ended");
        return handlers[ordinal](*connection, handle_, this, context);
    }

    Runtime& runtime_;
    const std::shared_ptr<Link> link_;
    H* const handle_;
};

// ---- forwarding objects ----------------------------------------------------------

// Called by the flat layer on the thread that dropped the last reference: the
// Import goes to the loop, which forgets it and drops the capability
// (releasing the object in the peer), and this returns at once. Until then
// the loop may still find the Import: `dying`, set here under its mutex
// before the flat layer frees the object, tells it not to touch the handle.
template <class H>
void forwardingDestroy(H* handle) {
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
typename lists::ObjectTraits<H>::Callbacks makeForwardingCallbacks(lists::List<Ops...>) {
    typename lists::ObjectTraits<H>::Callbacks callbacks{};
    ((callbacks.*(Ops::callback) = &Forward<Ops>::call), ...);
    return callbacks;
}

template <class H>
const typename lists::ObjectTraits<H>::Callbacks& forwardingCallbacks() {
    static const auto callbacks = makeForwardingCallbacks<H>(typename lists::ObjectTraits<H>::Operations{});
    return callbacks;
}

// ---- identity ------------------------------------------------------------------------

// 1. a flat object that forwards: its own capability (home again if it came from
//    this peer, relayed through this process if from another);
// 2. an object of this process already sent: the same capability;
// 3. otherwise a new ExportServer, with one new reference.
template <class H>
capnp::Capability::Client Connection::capabilityFor(H* handle) {
    using Traits = lists::ObjectTraits<H>;
    if (Traits::isLocal(handle, PELTO_TRANSPORT_TAG) != 0) {
        Import& import = *static_cast<Import*>(Traits::data(handle));
        KJ_IF_MAYBE (capability, import.capability) {
            return {*capability};
        }
        return KJ_EXCEPTION(DISCONNECTED, "the object's connection has ended");
    }
    const auto sent = exports_.find(handle);
    if (sent != exports_.end()) return sent->second.server->self();

    Traits::addRef(handle);
    auto server = kj::heap<ExportServer<H>>(*this, handle);
    ExportServerBase* const served = server.get();
    capnp::Capability::Client capability(kj::mv(server));
    const capnp::ClientHook* hook = capnp::ClientHook::from(capnp::Capability::Client(capability)).get();
    exports_.emplace(handle, Export{served, hook, interfaceId<H>()});
    exportHandles_.emplace(hook, handle);
    return capability;
}

// 1. a null capability: a null handle;
// 2. one of this process's objects sent earlier: that very handle;
// 3. a remote object with a live forwarding object: that object;
// 4. otherwise (also when that object is dying) a new forwarding object, which
//    takes over the entry.
// An object of another type than the parameter's is refused.
template <class H>
H* Connection::handleFor(capnp::Capability::Client capability) {
    using Traits = lists::ObjectTraits<H>;
    kj::Own<capnp::ClientHook> hook = capnp::ClientHook::from(kj::mv(capability));
    capnp::ClientHook* inner = hook.get();
    for (;;) {
        KJ_IF_MAYBE (resolved, inner->getResolved()) {
            inner = resolved;
        } else {
            break;
        }
    }
    if (inner->isNull()) return nullptr;

    const auto home = exportHandles_.find(inner);
    if (home != exportHandles_.end()) {
        const Export& sent = exports_.at(home->second);
        KJ_REQUIRE(sent.interfaceId == interfaceId<H>(), "the peer sent back an object as one of another type");
        H* const handle = static_cast<H*>(const_cast<void*>(home->second));
        Traits::addRef(handle);
        return handle;
    }

    const auto known = imports_.find(inner);
    if (known != imports_.end()) {
        Import& existing = *known->second;
        KJ_REQUIRE(existing.interfaceId == interfaceId<H>(), "the peer sent an object as one of another type");
        const std::lock_guard<std::mutex> lock(existing.mutex);
        H* const handle = static_cast<H*>(existing.handle);
        if (!existing.dying && Traits::tryAddRef(handle) != 0) return handle;
    }

    auto import = std::make_unique<Import>();
    import->link = link_;
    import->interfaceId = interfaceId<H>();
    import->key = inner;
    import->capability =
        capnp::Capability::Client(inner->addRef()).castAs<capnp::DynamicCapability>(interfaceSchema<H>());
    H* const handle =
        Traits::construct(forwardingCallbacks<H>(), import.get(), PELTO_TRANSPORT_TAG, &forwardingDestroy<H>);
    import->handle = handle;
    imports_[inner] = import.release();
    return handle;
}

// The reference the serving worker held goes once the result holds the object:
// for an object of this process it is given back here, as the export holds one
// of its own; a forwarding object's may be the last, so it goes on a worker.
template <class H>
void Result<lists::Object<H>>::send(capnp::DynamicStruct::Builder results, const MethodWire& wire, Held& held,
                                    Connection& connection) {
    H* const handle = held.get();
    if (handle == nullptr) return;
    results.set(wire.result,
                connection.capabilityFor(handle).template castAs<capnp::DynamicCapability>(interfaceSchema<H>()));
    if (lists::ObjectTraits<H>::isLocal(handle, PELTO_TRANSPORT_TAG) != 0) {
        connection.runtime().workers.post(makeTask([kept = std::move(held), pending = Releases::Pending()] {}));
    } else {
        held = Held();
    }
}

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_OPERATIONS_H
