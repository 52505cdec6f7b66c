// The serving side of every operation: the stub of a flat object sent to the
// peer, a StubServer, whose dispatchCall (StubCall) calls the flat function here
// (its entry in the connection's exports is its Export). It holds
// one reference on its handle, given back on a worker when the peer has
// released it; an operation that arrives is decoded on the loop into arguments
// that the thread serving it owns and gives back.
#ifndef PELTO_TRANSPORT_STUB_H
#define PELTO_TRANSPORT_STUB_H

#include <pelto/common_lists.h>
#include <pelto/transport.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/diagnostics.h"
#include "base/placement.h"
#include "calls/listeners.h"
#include "calls/wire_kinds.h"
#include "calls/wire_schema.h"
#include "rpc/connection.h"
#include "rpc/counters.h"
#include "rpc/runtime.h"
#include "threads/routing.h"
#include "threads/workers.h"

namespace pelto::transport {

// ---- serving side ------------------------------------------------------------------

template <class Op, class Arguments = typename Op::Arguments>
struct StubCall;

template <class Op, class... A>
struct StubCall<Op, lists::List<A...>> {
    using H = typename Op::Handle;
    using R = typename Op::Result;

    // What the thread serving one call needs, and owns.
    struct Job {
        std::shared_ptr<Link> link;
        std::uint64_t call = 0;
        std::uint64_t thread = 0;
        Activity::Token running;
        std::shared_ptr<std::atomic<bool>> abandoned;
        UniqueObject<H> target;
        std::tuple<typename Argument<A>::Held...> arguments;
        typename Result<R>::Held result;
        pelto__int_t out = 0;
        std::string failure;   // what the flat call threw, if it did
        bool refused = false;  // `failure` is why it did not run
        std::chrono::steady_clock::time_point admitted;
    };

    // On the loop: admits the call within the connection's bounds, decodes
    // its parameters, hands it to the thread that serves it (threads/routing.h), and
    // resolves when its results have been sent back. A call refused runs
    // nothing.
    static kj::Promise<void> call(Connection& connection, H* handle, const void* object, CallContext context) {
        const MethodWire& wire = OperationWire<Op>::get();
        const auto params = context.getParams();
        const std::uint64_t bytes = params.totalSize().wordCount * sizeof(capnp::word);
        KJ_IF_MAYBE (refusal, connection.admit()) {
            add(counted(*connection.link()).refused);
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
                                             {},
                                             false,
                                             std::chrono::steady_clock::now()});
        const auto nestedIn = params.get(wire.nestedIn).template as<std::uint64_t>();
        lists::ObjectTraits<H>::addRef(handle);  // not the last: the StubServer holds one
        job->target = UniqueObject<H>(handle);
        try {
            take(connection, params, *job, std::index_sequence_for<A...>{});
        } catch (...) {
            const std::string reason = describe(std::current_exception());
            connection.link()->counters.refused(Refusal::arguments);
            add(counted(*connection.link()).refused);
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
        const std::uint64_t thread = job->thread;
        // A caller that gives up sends Cap'n Proto's Finish: the call is then
        // let go of, and runs nothing if it has not begun.
        context.allowCancellation();
        auto served = connection.whenServed(id, kj::mv(done.promise)).attach(kj::defer([abandoned = job->abandoned] {
            abandoned->store(true, std::memory_order_release);
        }));
        connection.route(nestedIn, thread, object, makeTask([job = std::move(job)]() mutable { run(std::move(job)); }));
        return served;
    }

private:
    // This operation's counters, of the server or client the link belongs to.
    static OperationCounters& counted(const Link& link) {
        return link.counters.service->operations[kOperationNumber<Op>];
    }

    template <std::size_t... I>
    static void take([[maybe_unused]] Connection& connection, [[maybe_unused]] capnp::DynamicStruct::Reader params,
                     [[maybe_unused]] Job& job, std::index_sequence<I...>) {
        [[maybe_unused]] const MethodWire& wire = OperationWire<Op>::get();
        ((std::get<I>(job.arguments) = Argument<A>::take(params, wire.arguments[I], connection)), ...);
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

    // Whether this thread may serve one call more, nested in those it serves:
    // each takes room on its stack. A connection reports when it begins
    // refusing them, not every call.
    static bool withinNesting(Job& job) {
        Link& link = *job.link;
        const std::size_t depth = ServingScope::depth();
        if (depth < link.maxNestingDepth) {
            if (link.refusingNested.load(std::memory_order_relaxed)) {
                link.refusingNested.store(false, std::memory_order_relaxed);
            }
            return true;
        }
        job.failure = "nested " + std::to_string(depth + 1) + " deep on one thread, past max_nesting_depth (" +
                      std::to_string(link.maxNestingDepth) + ")";
        job.refused = true;
        link.counters.refused(Refusal::bound);
        add(counted(link).refused);
        if (!link.refusingNested.exchange(true, std::memory_order_relaxed)) {
            PELTO_TRANSPORT_REPORT(kCallRefused, "refusing calls from %s: %s", link.peerName.c_str(),
                                   job.failure.c_str());
        }
        return false;
    }

    // On the serving thread. A call whose connection has ended, or whose
    // caller has given up, before it began does not run: its caller has had
    // the defaults; nor does one nested too deep, refused. The arguments are
    // given back here; the results go to the loop, which sends them without
    // this thread waiting for it.
    static void run(std::unique_ptr<Job> job) {
        Placement::review();
        if (job->link->isOpen() && !job->abandoned->load(std::memory_order_acquire) && withinNesting(*job)) {
            const ServingScope serving(job->link.get(), job->thread);
            try {
                invoke(*job, std::index_sequence_for<A...>{});
            } catch (...) {
                job->failure = describe(std::current_exception());
                if (job->failure.empty()) job->failure = "an exception";
            }
            counted(*job->link).ran(std::chrono::steady_clock::now() - job->admitted, !job->failure.empty());
            add(job->link->counters.calls);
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

    // On the loop. What is not sent (the call has ended, or its answer finds
    // no room) is given back on a worker: the last reference to an object may
    // run its destroy callback.
    static void reply(std::unique_ptr<Job> job) {
        Connection* const connection = job->link->connection;
        if (connection != nullptr) {
            KJ_IF_MAYBE (served, connection->takeServed(job->call)) {
                if (job->refused) {
                    served->fulfiller->reject(PELTO_TRANSPORT_EXCEPTION(OVERLOADED, "refused: ", job->failure.c_str()));
                } else if (!job->failure.empty()) {
                    served->fulfiller->reject(
                        PELTO_TRANSPORT_EXCEPTION(FAILED, "the operation threw: ", job->failure.c_str()));
                } else KJ_IF_MAYBE (context, served->context) {
                    served->claim = Claim();  // the parameters, given back by now
                    // The answer's size is known only now: one without room
                    // is the call's refusal, and is not built.
                    Claim answer;
                    KJ_IF_MAYBE (refusal, connection->admitAnswer(Result<R>::bytes(job->result), answer)) {
                        add(counted(*job->link).refused);
                        served->fulfiller->reject(PELTO_TRANSPORT_EXCEPTION(OVERLOADED, "refused: ", *refusal));
                    } else {
                        try {
                            const MethodWire& wire = OperationWire<Op>::get();
                            auto results = context->getResults();
                            Result<R>::send(results, wire, job->result, *connection);
                            if constexpr (OperationWire<Op>::hasOut) results.set(wire.out, job->out);
                            connection->writing(kj::mv(answer));
                            served->fulfiller->fulfill();
                        } catch (const kj::Exception& exception) {
                            served->fulfiller->reject(kj::cp(exception));
                        } catch (const std::exception& exception) {
                            served->fulfiller->reject(
                                KJ_EXCEPTION(FAILED, "the results cannot be sent", exception.what()));
                        }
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
// connection through the link, and the runtime and the loop, which outlive
// every turn.
template <class H>
class StubServer final : public StubServerBase {
public:
    StubServer(Connection& connection, H* handle)
        : StubServerBase(interfaceSchema<H>()),
          runtime_(connection.runtime()),
          loop_(connection.loop()),
          link_(connection.link()),
          handle_(handle) {}

    // On the loop, once the peer and every call in progress have let go. The
    // reference goes back on a worker, after the events at hand, which
    // reports what a destroy callback throws (there is no releaser to throw
    // to).
    ~StubServer() {
        if (Connection* const connection = link_->connection) connection->forgetExport(handle_);
        loop_.releaseLater(runtime_.workers, makeTask([handle = handle_, pending = Releases::Pending()] {
                               lists::ObjectTraits<H>::removeRef(handle);
                           }));
    }

    kj::Promise<void> call(capnp::InterfaceSchema::Method method, CallContext context) override {
        return dispatch(typename lists::ObjectTraits<H>::Operations{}, method.getOrdinal(), context);
    }

private:
    template <class... Ops>
    kj::Promise<void> dispatch(lists::List<Ops...>, unsigned ordinal, CallContext context) {
        using Handler = kj::Promise<void> (*)(Connection&, H*, const void*, CallContext);
        static constexpr Handler handlers[] = {&StubCall<Ops>::call...};
        KJ_REQUIRE(ordinal < sizeof...(Ops), "no such operation");
        Connection* const connection = link_->connection;
        if (connection == nullptr) return KJ_EXCEPTION(DISCONNECTED, "the connection has ended");
        return handlers[ordinal](*connection, handle_, this, context);
    }

    Runtime& runtime_;
    Loop& loop_;
    const std::shared_ptr<Link> link_;
    H* const handle_;
};

}  // namespace pelto::transport

#endif  // PELTO_TRANSPORT_STUB_H
