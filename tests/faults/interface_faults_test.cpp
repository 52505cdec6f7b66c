// Exceptions across the object interfaces: a failing flat call at each position
// of every proxy method and of every kind of conversion, and an implementation
// that throws from each stub callback. Each time the exception reaches the
// caller, the temporaries are given back, the registries stay usable and the
// stub notifications stay paired.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/session.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/pelto/transfer.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "faults/injection.h"
#include "support/flat_objects.h"
#include "support/interfaces.h"
#include "support/mocks.h"

namespace {

using namespace vrel::iface::pelto;
using pelto::testing::referenceCount;
using pelto_faults::failEachCall;
using pelto_faults::Prepare;
using pelto_faults::Summary;
using pelto_faults::Trial;
using pelto_test::created;
using testing::_;
using testing::NiceMock;
using testing::Throw;

// True when the events pair up, "created:<id>" then "destroyed", and no flat
// object is left announced.
bool paired(const std::vector<std::string>& events) {
    // Even indexes must hold a creation and odd ones a destruction. {"created:5", "destroyed"}
    // passes, two creations in a row fail at index 1, and an empty list passes.
    for (std::size_t i = 0; i < events.size(); ++i) {
        // rfind with position 0 can match only at the start of the text, which makes it a prefix
        // test.
        const bool isCreated = events[i].rfind("created:", 0) == 0;
        if (isCreated != (i % 2 == 0)) return false;
        if (!isCreated && events[i] != "destroyed") return false;
    }
    // An odd count means that the last creation has had no destruction yet, so a flat object that
    // is still alive makes the list unpaired.
    return events.size() % 2 == 0;
}

// One object both answers the interface's calls as a mock and lists its stub notifications through
// events().
template <class Mock>
class Notified : public Mock, public pelto_test::StubEvents {};

template <class Mock>
std::shared_ptr<NiceMock<Notified<Mock>>> notified() {
    // NiceMock keeps gMock from warning about calls without an expectation, which the trials make
    // in large numbers.
    return std::make_shared<NiceMock<Notified<Mock>>>();
}

// Registration is protected: a server registers itself.
struct Server : pelto_test::MockTransfer, pelto_test::StubEvents {
    static void publish(std::shared_ptr<ITransfer> server) { RegisterServer(std::move(server)); }
    // Also called by destructors that do not know whether a server is registered, so it has to
    // work in both cases.
    static void withdraw() { UnregisterServer(); }
};

// ---- conversions ---------------------------------------------------------------

// The implementation of an interface in the conversion trials: its mock, which
// records its notifications.
template <class K>
using Impl = NiceMock<Notified<typename pelto_test::MockOf<typename K::Interface>::Type>>;

// What a conversion trial may need: an implementation with or without a flat
// object (live or dying), a foreign handle with or without a proxy, and room
// for the result.
template <class K>
struct Conversion {
    using Handle = typename K::Handle;

    // Held by the trial until the end of its destructor, so the notifications can still be read
    // after the last flat object has gone.
    const std::shared_ptr<Impl<K>> impl = std::make_shared<Impl<K>>();
    Handle* live = nullptr;  // a flat object of impl that the trial keeps
    // This reference belongs to the trial. Checks of referenceCount(foreign) therefore start from
    // 1, and a live proxy makes it 2.
    Handle* const foreign = K::foreign();
    std::shared_ptr<typename K::Interface> proxy;  // of foreign, when the trial wants one
    // Filled by the run. When the run throws, the assignment does not happen and the result stays
    // null.
    Handle* madeHandle = nullptr;
    std::shared_ptr<typename K::Interface> madeObject;
    // Set by the one case that defers destroy callbacks, so that the destructor knows it must
    // switch them back to immediate.
    bool deferred = false;

    // Gives back everything the trial may hold, whether or not the run succeeded. Handles and
    // objects that were never made are still null here and take the same path.
    ~Conversion() {
        K::removeRef(madeHandle);
        K::removeRef(live);
        madeObject.reset();
        proxy.reset();
        K::removeRef(foreign);
        // Comes after the releases above, which may themselves have queued a destroy callback, and
        // before the pairing check, which needs the "destroyed" notifications. Deferral is a
        // setting of the flat layer and not of this object, so leaving it on would carry over into
        // the next trial.
        if (deferred) {
            pelto::testing::setDeferredDestroy(false);
            pelto::testing::runDeferredDestroys();
        }
        EXPECT_TRUE(paired(impl->events())) << testing::PrintToString(impl->events());
    }
};

template <class K>
Summary failEachCallOfEachConversion() {
    using C = Conversion<K>;
    // Only the flat calls of run are recorded and failed. setUp works before the journal starts or
    // the failure is armed, and afterFailure works once it is disarmed.
    struct Case {
        const char* name;
        std::function<void(C&)> setUp;
        std::function<void(C&)> run;
        std::function<void(C&)> afterFailure;
    };
    // The first four cases convert an object to a handle and the last three a handle to an object.
    // Each starts from a different state of the registries, since the state decides which flat
    // calls a conversion makes.
    const Case cases[] = {
        {"an implementation without a flat object", [](C&) {}, [](C& c) { c.madeHandle = K::toHandle(c.impl); },
         [](C& c) {
             EXPECT_EQ(c.madeHandle, nullptr);
             // Depending on the failing position, the flat object was either not announced at all
             // or was announced and destroyed again. Both count as paired.
             EXPECT_TRUE(paired(c.impl->events()));
         }},
        {"an implementation with a live flat object", [](C& c) { c.live = K::toHandle(c.impl); },
         [](C& c) { c.madeHandle = K::toHandle(c.impl); },
         [](C& c) {
             // Only the trial's own reference may remain; one taken by the failed conversion must
             // have been returned.
             EXPECT_EQ(referenceCount(c.live), 1);
             auto* const again = K::toHandle(c.impl);
             // The live flat object must still be found after the failure. A second one for the
             // same implementation would compare unequal here.
             EXPECT_EQ(again, c.live);
             // toHandle gave a further reference to the same flat object, which has to go back
             // separately from the one in live.
             K::removeRef(again);
             // A single creation and no destruction shows that neither the failed conversion nor
             // the repeated one announced another flat object.
             EXPECT_EQ(c.impl->events(), std::vector<std::string>{created(K::instanceId(c.live))});
         }},
        {"an implementation whose flat object is dying",
         [](C& c) {
             // Marked before deferral is switched on, so the destructor undoes it even if the
             // conversion below throws.
             c.deferred = true;
             pelto::testing::setDeferredDestroy(true);
             // The only reference is given back while destroy callbacks are deferred. The flat
             // object is then finished but its callback has not run, and that is the state the
             // conversion under test has to cope with.
             K::removeRef(K::toHandle(c.impl));
         },
         [](C& c) { c.madeHandle = K::toHandle(c.impl); },
         [](C& c) {
             // The old flat object's callback is still pending at this point. Without running it,
             // its creation would have no matching destruction and the pairing check would fail.
             pelto::testing::runDeferredDestroys();
             EXPECT_TRUE(paired(c.impl->events())) << testing::PrintToString(c.impl->events());
         }},
        {"a proxy", [](C& c) { c.proxy = K::toObject(c.foreign); }, [](C& c) { c.madeHandle = K::toHandle(c.proxy); },
         [](C& c) { EXPECT_EQ(referenceCount(c.foreign), 2) << "the test's and the proxy's"; }},
        {"a local handle", [](C& c) { c.live = K::toHandle(c.impl); }, [](C& c) { c.madeObject = K::toObject(c.live); },
         [](C& c) { EXPECT_EQ(K::toObject(c.live), c.impl); }},
        {"a foreign handle without a proxy", [](C&) {}, [](C& c) { c.madeObject = K::toObject(c.foreign); },
         [](C& c) {
             // Converting again afterwards shows that the failed attempt left nothing behind that
             // stops a proxy from being made.
             EXPECT_EQ(referenceCount(c.foreign), 1) << "no proxy kept a reference";
             EXPECT_NE(K::toObject(c.foreign), nullptr);
         }},
        {"a foreign handle with a live proxy", [](C& c) { c.proxy = K::toObject(c.foreign); },
         [](C& c) { c.madeObject = K::toObject(c.foreign); }, [](C& c) { EXPECT_EQ(K::toObject(c.foreign), c.proxy); }},
    };
    Summary summary;
    for (const Case& each : cases) {
        // Called for the clean run, for each failing position and in the child processes, so it
        // must build everything anew. Capturing each by reference is fine because the array
        // outlives the loop.
        const Prepare prepare = [&each] {
            const auto conversion = std::make_shared<C>();
            each.setUp(*conversion);
            // Both functions share ownership of the state. It is destroyed with the Trial, which
            // is when failEachCall expects the live counts to return to their earlier values.
            return Trial{[conversion, &each] { each.run(*conversion); },
                         [conversion, &each] { each.afterFailure(*conversion); }};
        };
        summary += failEachCall(std::string(K::name) + " conversion of " + each.name, prepare);
    }
    pelto_faults::printSummary(std::string(K::name) + " conversions", summary);
    return summary;
}

TEST(ConversionFaults, EveryKindOfConversionOfEveryInterface) {
    pelto_test::forEachInterface([](auto kind) {
        // If no call had been recorded or every position had been skipped, the loops would pass
        // without testing anything; the count rules that out.
        EXPECT_GT(failEachCallOfEachConversion<decltype(kind)>().injected, 0) << decltype(kind)::name;
    });
}

TEST(ConversionFaults, ConnectAndRegistration) {
    // State for the registration cases: two servers, so that one can replace the other, and room
    // for the proxy that Connect returns.
    struct Registration {
        const std::shared_ptr<NiceMock<Server>> first = std::make_shared<NiceMock<Server>>();
        const std::shared_ptr<NiceMock<Server>> second = std::make_shared<NiceMock<Server>>();
        std::shared_ptr<ITransfer> connected;
        // The proxy and the registration are the two things that can keep a server's flat object
        // alive. Both must be gone before the notifications are checked, or a creation would still
        // be waiting for its destruction.
        ~Registration() {
            connected.reset();
            Server::withdraw();
            EXPECT_TRUE(paired(first->events())) << testing::PrintToString(first->events());
            EXPECT_TRUE(paired(second->events())) << testing::PrintToString(second->events());
        }
    };
    // There is no check per case here, because one check after a failure fits them all:
    // registering and connecting must still work.
    struct Case {
        const char* name;
        std::function<void(Registration&)> setUp;
        std::function<void(Registration&)> run;
    };
    // The setup decides whether a server is registered when the failing run begins. In the last
    // case the destructor withdraws once more after the run has already done so.
    const Case cases[] = {
        {"ITransfer::Connect without a server", [](Registration&) {},
         [](Registration& r) { r.connected = ITransfer::Connect(); }},
        {"ITransfer::Connect to a registered server", [](Registration& r) { Server::publish(r.first); },
         [](Registration& r) { r.connected = ITransfer::Connect(); }},
        {"RegisterServer", [](Registration&) {}, [](Registration& r) { Server::publish(r.first); }},
        {"RegisterServer replacing a server", [](Registration& r) { Server::publish(r.first); },
         [](Registration& r) { Server::publish(r.second); }},
        {"UnregisterServer", [](Registration& r) { Server::publish(r.first); },
         [](Registration&) { Server::withdraw(); }},
    };
    Summary summary;
    for (const Case& each : cases) {
        const Prepare prepare = [&each] {
            // Destroying this state also withdraws the server, so one trial does not leave a
            // registration for the next.
            const auto registration = std::make_shared<Registration>();
            each.setUp(*registration);
            return Trial{[registration, &each] { each.run(*registration); },
                         [registration] {
                             // A server is still reached through Connect.
                             Server::publish(registration->second);
                             // Without a Times clause gMock expects exactly one call, and it
                             // checks this when the mock is destroyed. Publishing second first
                             // means the result does not depend on which server the failed run
                             // left registered.
                             EXPECT_CALL(*registration->second, resetBoard());
                             // The proxy is a temporary that goes at the end of this statement, so
                             // it does not outlast the check.
                             ITransfer::Connect()->resetBoard();
                         }};
        };
        summary += failEachCall(each.name, prepare);
    }
    pelto_faults::printSummary("Connect and registration", summary);
}

// ---- proxy methods ----------------------------------------------------------------

// Foreign objects behind proxies, implementations to pass as arguments, and
// room for results.
struct World {
    // Members are built in the order of declaration, so this server exists before transfer
    // connects below. In destruction the order is reversed, and the proxies go before the foreign
    // objects they refer to.
    pelto_test::ForeignTransfer server;
    pelto_test::ForeignSession session;
    pelto_test::ForeignBitmap bitmap;
    pelto_test::ForeignTransferClient transferClient;
    pelto_test::ForeignStatusClient statusClient;
    pelto_test::ForeignWriteChunkMonitor monitor;

    // These implementations have no flat object between calls. A proxy method makes one for the
    // argument and gives it back, which expectIntact sees as paired notifications.
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockStatusClient>>> statusImpl =
        notified<pelto_test::MockStatusClient>();
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockWriteChunkMonitor>>> monitorImpl =
        notified<pelto_test::MockWriteChunkMonitor>();
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockTransferClient>>> transferClientImpl =
        notified<pelto_test::MockTransferClient>();
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockBitmap>>> bitmapImpl = notified<pelto_test::MockBitmap>();
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockSession>>> sessionImpl =
        notified<pelto_test::MockSession>();
    // Flat objects of implementations that the foreign objects return.
    pelto_bitmap_t* const localBitmap = ConvertBitmapPtr_TO_pelto_bitmap_h(bitmapImpl);
    // One reference to each of these two is kept for the whole trial, and the destructor releases
    // it. That is why expectIntact looks for one creation and a reference count of 1.
    pelto_session_t* const localSession = ConvertSessionPtr_TO_pelto_session_h(sessionImpl);

    // Reaches the foreign server above, which is why the firmware version set in the constructor
    // can be read back through this proxy.
    const std::shared_ptr<ITransfer> transfer = ITransfer::Connect();
    const std::shared_ptr<ISession> sessionProxy = Convertpelto_session_h_TO_SessionPtr(session.handle());
    const std::shared_ptr<IBitmap> bitmapProxy = Convertpelto_bitmap_h_TO_BitmapPtr(bitmap.handle());
    const std::shared_ptr<ITransferClient> transferClientProxy =
        Convertpelto_transfer_client_h_TO_TransferClientPtr(transferClient.handle());
    const std::shared_ptr<IStatusClient> statusClientProxy =
        Convertpelto_status_client_h_TO_StatusClientPtr(statusClient.handle());
    const std::shared_ptr<IWriteChunkMonitor> monitorProxy =
        Convertpelto_write_chunk_monitor_h_TO_WriteChunkMonitorPtr(monitor.handle());

    BitmapInfo bitmapInfo;
    TransferInfo transferInfo;
    // Results are kept here and not dropped inside the run. Their releases then happen after the
    // failure is disarmed, and the run covers the method call itself.
    std::shared_ptr<ISession> openedSession;
    std::shared_ptr<IBitmap> createdBitmap;
    std::string version;

    World() {
        // Setting fields gives the two structures some content to convert when a proxy method
        // passes them on.
        bitmapInfo.setCntScanlines(8);
        transferInfo.setClippingWindow(Coordinates());
        // A known value that expectIntact reads through the transfer proxy to show that the proxy
        // still reaches this server.
        server.firmwareVersion = "fw 1";
    }
    // A copy would hold the same two raw handles, and both destructors would release them.
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    ~World() {
        // The results may refer to the two local flat objects, so they go first. The proxies and
        // foreign objects follow as members, after this body.
        openedSession.reset();
        createdBitmap.reset();
        pelto_session__remove_ref(localSession);
        pelto_bitmap__remove_ref(localBitmap);
    }

    // Every argument's flat object is gone again (the two kept ones aside), and
    // every proxy still works.
    void expectIntact() {
        for (const std::vector<std::string>& events :
             {statusImpl->events(), monitorImpl->events(), transferClientImpl->events()}) {
            EXPECT_TRUE(paired(events)) << testing::PrintToString(events);
        }
        // The one event is the creation. A second would mean that the flat object was destroyed,
        // or that another was made for the same implementation.
        EXPECT_EQ(bitmapImpl->events().size(), 1u) << "only the kept flat object";
        EXPECT_EQ(sessionImpl->events().size(), 1u) << "only the kept flat object";
        // Cases that return or pass a local object take further references to it, and a failure at
        // any step has to give them back.
        EXPECT_EQ(referenceCount(localBitmap), 1);
        EXPECT_EQ(referenceCount(localSession), 1);

        EXPECT_EQ(transfer->getFirmwareVersion(), "fw 1");
        sessionProxy->close();
        // Only the last entry is compared, because the failed run may have reached the foreign
        // object already and left entries of its own.
        EXPECT_EQ(session.calls().back(), "close()");
        bitmapProxy->abort();
        EXPECT_EQ(bitmap.calls().back(), "abort()");
        transferClientProxy->chunkWriteCompleted(1);
        EXPECT_EQ(transferClient.calls().back(), "chunk_write_completed(1)");
        // Compared with a count taken just before, since a method whose later cleanup failed may
        // already have delivered its call. The monitor below is checked in the same way.
        const int connectedBefore = statusClient.connectedCalls();
        statusClientProxy->connected();
        EXPECT_EQ(statusClient.connectedCalls(), connectedBefore + 1);
        const auto callsBefore = monitor.calls().size();
        monitorProxy->writeChunkHandled(true, 1);
        EXPECT_EQ(monitor.calls().size(), callsBefore + 1);
    }
};

TEST(ProxyFaults, EveryMethodOfEveryProxy) {
    using Method = std::pair<const char*, std::function<void(World&)>>;
    // A method appears more than once where its argument or result can be local or foreign. The
    // two take different conversion paths and so make different flat calls, each of which is a
    // position to fail.
    const Method methods[] = {
        {"ITransfer::openSession giving a foreign session",
         [](World& w) {
             // A foreign handle is turned into a proxy for the caller, so the positions include
             // those of making that proxy.
             w.server.sessionToReturn = w.session.handle();
             int out = 0;
             w.openedSession = w.transfer->openSession("first", "second", 3, out);
         }},
        {"ITransfer::openSession giving a local session",
         [](World& w) {
             // A local handle leads back to the implementation itself. localSession keeps its own
             // reference, which must be the only one left after a failure.
             w.server.sessionToReturn = w.localSession;
             int out = 0;
             w.openedSession = w.transfer->openSession("first", "", -3, out);
         }},
        {"ITransfer::openSession giving no session",
         [](World& w) {
             // sessionToReturn is left as the foreign server initialised it, which covers the path
             // on which there is no session to convert.
             int out = 0;
             w.openedSession = w.transfer->openSession("", "second", 0, out);
         }},
        {"ITransfer::addStatusListener with an implementation",
         [](World& w) { w.transfer->addStatusListener("listener", w.statusImpl); }},
        {"ITransfer::addStatusListener with a proxy",
         [](World& w) { w.transfer->addStatusListener("listener", w.statusClientProxy); }},
        {"ITransfer::removeStatusListener", [](World& w) { w.transfer->removeStatusListener(w.statusImpl); }},
        {"ITransfer::initializeAfterLowPower", [](World& w) { w.transfer->initializeAfterLowPower(); }},
        {"ITransfer::getFirmwareVersion", [](World& w) { w.version = w.transfer->getFirmwareVersion(); }},
        {"ITransfer::getDriverVersion", [](World& w) { w.version = w.transfer->getDriverVersion(); }},
        {"ITransfer::resetBoard", [](World& w) { w.transfer->resetBoard(); }},
        {"ISession::createBitmap giving a foreign bitmap",
         [](World& w) {
             w.session.bitmapToReturn = w.bitmap.handle();
             w.createdBitmap = w.sessionProxy->createBitmap(w.bitmapInfo);
         }},
        {"ISession::createBitmap giving a local bitmap",
         [](World& w) {
             // The handle belongs to an implementation of this program, so the result is
             // bitmapImpl and not a proxy.
             w.session.bitmapToReturn = w.localBitmap;
             w.createdBitmap = w.sessionProxy->createBitmap(w.bitmapInfo);
         }},
        {"ISession::subscribe", [](World& w) { w.sessionProxy->subscribe(w.transferClientImpl); }},
        {"ISession::unsubscribe", [](World& w) { w.sessionProxy->unsubscribe(); }},
        {"ISession::close", [](World& w) { w.sessionProxy->close(); }},
        {"IBitmap::writeChunk", [](World& w) { w.bitmapProxy->writeChunk(1, 2, 3, w.monitorImpl); }},
        {"IBitmap::close", [](World& w) { w.bitmapProxy->close(); }},
        {"IBitmap::prepareForTransfer", [](World& w) { w.bitmapProxy->prepareForTransfer(w.transferInfo); }},
        {"IBitmap::abort", [](World& w) { w.bitmapProxy->abort(); }},
        {"IWriteChunkMonitor::writeChunkHandled", [](World& w) { w.monitorProxy->writeChunkHandled(true, 9); }},
        {"ITransferClient::chunkWriteCompleted", [](World& w) { w.transferClientProxy->chunkWriteCompleted(4); }},
        {"ITransferClient::bitmapPrepared with an implementation",
         [](World& w) { w.transferClientProxy->bitmapPrepared(w.bitmapImpl); }},
        {"ITransferClient::bitmapPrepared with a proxy",
         [](World& w) { w.transferClientProxy->bitmapPrepared(w.bitmapProxy); }},
        {"ITransferClient::transferCompleted",
         [](World& w) {
             // The bitmap argument gets a temporary flat object although localBitmap already keeps
             // one for the same implementation, so the method only takes and returns a further
             // reference.
             w.transferClientProxy->transferCompleted(w.bitmapImpl, TRANSFERRESULT_FAILED_RESET_REQUIRED);
         }},
        {"IStatusClient::connected", [](World& w) { w.statusClientProxy->connected(); }},
        {"IStatusClient::disconnected", [](World& w) { w.statusClientProxy->disconnected(); }},
    };
    Summary summary;
    for (const auto& [name, method] : methods) {
        // The init-capture gives the lambda a reference of its own, because C++17 does not let a
        // lambda capture a structured binding by name. It refers to the array element, which
        // outlives the trials.
        const Prepare prepare = [&method = method] {
            const auto world = std::make_shared<World>();
            return Trial{[world, &method] { method(*world); }, [world] { world->expectIntact(); }};
        };
        summary += failEachCall(name, prepare);
    }
    pelto_faults::printSummary("proxy methods", summary);
    EXPECT_GT(summary.injected, 0);
}

// ---- implementations that throw -----------------------------------------------------

struct ImplementationFailure : std::runtime_error {
    // A type of its own, so that EXPECT_THROW can tell the implementation's exception from a
    // std::bad_alloc or another error on the way.
    ImplementationFailure() : std::runtime_error("implementation failed") {}
};

// An exception of the implementation's own, not derived from std::exception.
struct BoardFault {
    // Carried along only to make this an ordinary class with data. A handler for std::exception
    // does not catch it, so it tests a different path from ImplementationFailure.
    int code = 0;
};

// Implementations published as flat objects, and the arguments of their
// callbacks: foreign objects, flat values and strings.
struct Stubs {
    // The transfer has no handle member like the others. Its flat object comes from registering it
    // in the constructor, and withdrawing it in the destructor ends that.
    const std::shared_ptr<NiceMock<Server>> transfer = std::make_shared<NiceMock<Server>>();
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockSession>>> session = notified<pelto_test::MockSession>();
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockBitmap>>> bitmap = notified<pelto_test::MockBitmap>();
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockWriteChunkMonitor>>> monitor =
        notified<pelto_test::MockWriteChunkMonitor>();
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockTransferClient>>> transferClient =
        notified<pelto_test::MockTransferClient>();
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockStatusClient>>> statusClient =
        notified<pelto_test::MockStatusClient>();

    // Each of these handles is one reference owned by this object. The implementations are
    // declared above them because the conversions in the initialisers already need them.
    pelto_session_t* const sessionHandle = ConvertSessionPtr_TO_pelto_session_h(session);
    pelto_bitmap_t* const bitmapHandle = ConvertBitmapPtr_TO_pelto_bitmap_h(bitmap);
    pelto_write_chunk_monitor_t* const monitorHandle =
        ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(monitor);
    pelto_transfer_client_t* const transferClientHandle =
        ConvertTransferClientPtr_TO_pelto_transfer_client_h(transferClient);
    pelto_status_client_t* const statusClientHandle = ConvertStatusClientPtr_TO_pelto_status_client_h(statusClient);

    // Foreign arguments make a callback build a temporary proxy before it calls the
    // implementation, so a throwing implementation also tests that this proxy is given back.
    pelto_test::ForeignStatusClient foreignStatusClient;
    pelto_test::ForeignTransferClient foreignTransferClient;
    pelto_test::ForeignBitmap foreignBitmap;
    pelto_test::ForeignWriteChunkMonitor foreignMonitor;
    pelto_bitmap_info_t* const bitmapInfo = pelto_bitmap_info__construct();
    pelto_transfer_info_t* const transferInfo = pelto_transfer_info__construct();
    // The value objects above are released by remove_ref, while a flat string has a single owner
    // and is ended by destruct.
    pelto__string_h const text = pelto_string__construct("text");

    // The transfer server is reached through a proxy, as a client reaches it.
    std::shared_ptr<ITransfer> transferProxy;

    Stubs() {
        // The server has to be registered before Connect, or the proxy would not lead to this
        // implementation.
        Server::publish(transfer);
        transferProxy = ITransfer::Connect();
    }
    // Copying would leave two objects releasing the same handles and withdrawing the same server.
    Stubs(const Stubs&) = delete;
    Stubs& operator=(const Stubs&) = delete;
    ~Stubs() {
        // The proxy goes before the server is withdrawn. After these two steps nothing in this
        // object keeps the transfer's flat object alive; the remaining handles are independent of
        // it.
        transferProxy.reset();
        Server::withdraw();
        pelto_string__destruct(text);
        pelto_transfer_info__remove_ref(transferInfo);
        pelto_bitmap_info__remove_ref(bitmapInfo);
        pelto_status_client__remove_ref(statusClientHandle);
        pelto_transfer_client__remove_ref(transferClientHandle);
        pelto_write_chunk_monitor__remove_ref(monitorHandle);
        pelto_bitmap__remove_ref(bitmapHandle);
        pelto_session__remove_ref(sessionHandle);
    }

    // Each implementation had exactly one flat object, which is gone.
    void expectOneFlatObjectEach() const {
        for (const std::vector<std::string>& events :
             {transfer->events(), session->events(), bitmap->events(), monitor->events(), transferClient->events(),
              statusClient->events()}) {
            EXPECT_EQ(events.size(), 2u) << testing::PrintToString(events);
            EXPECT_TRUE(paired(events)) << testing::PrintToString(events);
        }
    }
};

// Each callback with its implementation throwing `exception`: it reaches the
// flat caller as it was thrown.
template <class Exception>
void expectEachCallbackToPassOn(const Exception& exception) {
    // A case is used twice: call is made once while the mock throws and once after it has been
    // cleared, so it must not consume its arguments.
    struct Case {
        const char* name;
        std::function<void*(Stubs&)> makeThrow;  // gives the mock to clear afterwards
        std::function<void(Stubs&)> call;
    };
    // One action serves every callback, since Throw converts to an action for any signature. This
    // is why the return types of the mocked methods do not matter here.
    const auto fail = Throw(exception);
    const Case cases[] = {
        {"ITransfer::openSession",
         [&](Stubs& s) {
             // ON_CALL sets the behaviour without demanding a number of calls, which suits a mock
             // that is called again later. The wildcards make it throw whatever arguments arrive.
             ON_CALL(*s.transfer, openSession(_, _, _, _)).WillByDefault(fail);
             return s.transfer.get();
         },
         [](Stubs& s) {
             // The transfer cases run through a proxy, so the exception has to pass the stub, the
             // flat layer and the proxy method. The cases for the other interfaces call the flat
             // functions directly.
             int out = 0;
             (void)s.transferProxy->openSession("a", "b", 1, out);
         }},
        {"ITransfer::addStatusListener",
         [&](Stubs& s) {
             ON_CALL(*s.transfer, addStatusListener(_, _)).WillByDefault(fail);
             return s.transfer.get();
         },
         [](Stubs& s) { s.transferProxy->addStatusListener("name", s.statusClient); }},
        {"ITransfer::removeStatusListener",
         [&](Stubs& s) {
             ON_CALL(*s.transfer, removeStatusListener(_)).WillByDefault(fail);
             return s.transfer.get();
         },
         [](Stubs& s) {
             // The listener is a temporary proxy for a foreign object. It goes at the end of the
             // statement, even when the call throws, so it is not part of the live counts compared
             // afterwards.
             s.transferProxy->removeStatusListener(
                 Convertpelto_status_client_h_TO_StatusClientPtr(s.foreignStatusClient.handle()));
         }},
        {"ITransfer::initializeAfterLowPower",
         [&](Stubs& s) {
             ON_CALL(*s.transfer, initializeAfterLowPower()).WillByDefault(fail);
             return s.transfer.get();
         },
         [](Stubs& s) { s.transferProxy->initializeAfterLowPower(); }},
        {"ITransfer::getFirmwareVersion",
         [&](Stubs& s) {
             ON_CALL(*s.transfer, getFirmwareVersion()).WillByDefault(fail);
             return s.transfer.get();
         },
         [](Stubs& s) { (void)s.transferProxy->getFirmwareVersion(); }},
        {"ITransfer::getDriverVersion",
         [&](Stubs& s) {
             ON_CALL(*s.transfer, getDriverVersion()).WillByDefault(fail);
             return s.transfer.get();
         },
         [](Stubs& s) { (void)s.transferProxy->getDriverVersion(); }},
        {"ITransfer::resetBoard",
         [&](Stubs& s) {
             ON_CALL(*s.transfer, resetBoard()).WillByDefault(fail);
             return s.transfer.get();
         },
         [](Stubs& s) { s.transferProxy->resetBoard(); }},
        {"ISession::createBitmap",
         [&](Stubs& s) {
             // The call below passes its result straight to remove_ref. This matters in the second
             // round, when the mock returns normally and the caller has to give the result back.
             ON_CALL(*s.session, createBitmap(_)).WillByDefault(fail);
             return s.session.get();
         },
         [](Stubs& s) { pelto_bitmap__remove_ref(pelto_session_create_bitmap(s.sessionHandle, s.bitmapInfo)); }},
        {"ISession::subscribe",
         [&](Stubs& s) {
             ON_CALL(*s.session, subscribe(_)).WillByDefault(fail);
             return s.session.get();
         },
         [](Stubs& s) { pelto_session_subscribe(s.sessionHandle, s.foreignTransferClient.handle()); }},
        {"ISession::unsubscribe",
         [&](Stubs& s) {
             ON_CALL(*s.session, unsubscribe()).WillByDefault(fail);
             return s.session.get();
         },
         [](Stubs& s) { pelto_session_unsubscribe(s.sessionHandle); }},
        {"ISession::close",
         [&](Stubs& s) {
             ON_CALL(*s.session, close()).WillByDefault(fail);
             return s.session.get();
         },
         [](Stubs& s) { pelto_session_close(s.sessionHandle); }},
        {"IBitmap::writeChunk",
         [&](Stubs& s) {
             ON_CALL(*s.bitmap, writeChunk(_, _, _, _)).WillByDefault(fail);
             return s.bitmap.get();
         },
         [](Stubs& s) { pelto_bitmap_write_chunk(s.bitmapHandle, 1, 2, 3, s.foreignMonitor.handle()); }},
        {"IBitmap::close",
         [&](Stubs& s) {
             ON_CALL(*s.bitmap, close()).WillByDefault(fail);
             return s.bitmap.get();
         },
         [](Stubs& s) { pelto_bitmap_close(s.bitmapHandle); }},
        {"IBitmap::prepareForTransfer",
         [&](Stubs& s) {
             ON_CALL(*s.bitmap, prepareForTransfer(_)).WillByDefault(fail);
             return s.bitmap.get();
         },
         [](Stubs& s) { pelto_bitmap_prepare_for_transfer(s.bitmapHandle, s.transferInfo); }},
        {"IBitmap::abort",
         [&](Stubs& s) {
             ON_CALL(*s.bitmap, abort()).WillByDefault(fail);
             return s.bitmap.get();
         },
         [](Stubs& s) { pelto_bitmap_abort(s.bitmapHandle); }},
        {"IWriteChunkMonitor::writeChunkHandled",
         [&](Stubs& s) {
             ON_CALL(*s.monitor, writeChunkHandled(_, _)).WillByDefault(fail);
             return s.monitor.get();
         },
         [](Stubs& s) { pelto_write_chunk_monitor_write_chunk_handled(s.monitorHandle, 1, 5); }},
        {"ITransferClient::chunkWriteCompleted",
         [&](Stubs& s) {
             ON_CALL(*s.transferClient, chunkWriteCompleted(_)).WillByDefault(fail);
             return s.transferClient.get();
         },
         [](Stubs& s) { pelto_transfer_client_chunk_write_completed(s.transferClientHandle, 6); }},
        {"ITransferClient::bitmapPrepared",
         [&](Stubs& s) {
             ON_CALL(*s.transferClient, bitmapPrepared(_)).WillByDefault(fail);
             return s.transferClient.get();
         },
         [](Stubs& s) { pelto_transfer_client_bitmap_prepared(s.transferClientHandle, s.foreignBitmap.handle()); }},
        {"ITransferClient::transferCompleted",
         [&](Stubs& s) {
             ON_CALL(*s.transferClient, transferCompleted(_, _)).WillByDefault(fail);
             return s.transferClient.get();
         },
         [](Stubs& s) {
             pelto_transfer_client_transfer_completed(s.transferClientHandle, s.foreignBitmap.handle(), 1);
         }},
        {"IStatusClient::connected",
         [&](Stubs& s) {
             ON_CALL(*s.statusClient, connected()).WillByDefault(fail);
             return s.statusClient.get();
         },
         [](Stubs& s) { pelto_status_client_connected(s.statusClientHandle); }},
        {"IStatusClient::disconnected",
         [&](Stubs& s) {
             ON_CALL(*s.statusClient, disconnected()).WillByDefault(fail);
             return s.statusClient.get();
         },
         [](Stubs& s) { pelto_status_client_disconnected(s.statusClientHandle); }},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Held by pointer so that the loop can end it at a chosen moment and then look at the
        // notifications.
        auto stubs = std::make_unique<Stubs>();
        // Taken after the kept flat objects have been made, so a difference can come only from the
        // call itself.
        const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
        void* const mock = each.makeThrow(*stubs);
        EXPECT_THROW(each.call(*stubs), Exception);
        EXPECT_EQ(pelto::testing::liveCounts(), before) << "temporaries of the failed call";
        // Converts on another thread while the stubs are still alive, which would block if the
        // throwing callback had left a registry lock held.
        pelto_faults::expectConversionsProceed();

        // VerifyAndClear also removes the ON_CALL behaviour. VerifyAndClearExpectations would
        // leave the Throw action in place, and the next call would fail again.
        testing::Mock::VerifyAndClear(mock);
        // Uses the same flat objects as the failed call, so it shows that they stayed attached to
        // their implementations.
        EXPECT_NO_THROW(each.call(*stubs)) << "the implementation is reached again";
        EXPECT_EQ(pelto::testing::liveCounts(), before);

        // These copies keep the implementations alive after the stubs have gone; otherwise their
        // event lists would be destroyed before they could be read.
        const auto implementations = std::make_tuple(stubs->transfer, stubs->session, stubs->bitmap, stubs->monitor,
                                                     stubs->transferClient, stubs->statusClient);
        stubs.reset();
        // The implementations have different types, so a generic lambda over the tuple stands in
        // for a loop. Each must show exactly one creation and one destruction, meaning that the
        // failure neither ended its flat object early nor caused a second one.
        std::apply(
            [](const auto&... implementation) {
                for (const std::vector<std::string>& events : {implementation->events()...}) {
                    EXPECT_EQ(events.size(), 2u) << testing::PrintToString(events);
                    EXPECT_TRUE(paired(events)) << testing::PrintToString(events);
                }
            },
            implementations);
    }
}

TEST(StubFaults, AnImplementationThrowingFromAnyCallbackReachesTheCallerAndLeaksNothing) {
    {
        // The three rounds differ in the kind of type thrown: one derived from std::exception, an
        // unrelated class and a plain int. Code that caught only std::exception would pass the
        // first and fail the others.
        SCOPED_TRACE("a std::exception");
        expectEachCallbackToPassOn(ImplementationFailure());
    }
    {
        SCOPED_TRACE("a class of the implementation's own");
        expectEachCallbackToPassOn(BoardFault{7});
    }
    {
        SCOPED_TRACE("an int");
        expectEachCallbackToPassOn(42);
    }
}

// IStubNotify::stubCreated is the implementation's code too: when it throws, the
// conversion fails, the new flat object goes again, and the next conversion
// builds another.
TEST(StubFaults, AStubCreatedThatThrowsFailsTheConversionAndLeavesTheRegistryUsable) {
    class ThrowsOnce : public NiceMock<pelto_test::MockStatusClient>, public pelto_test::StubEvents {
    public:
        void stubCreated(pelto__instance_id_t id) override {
            // Recorded before throwing, so the list contains the creation. The pairing check after
            // the failure can then pass only if the destruction was announced as well.
            StubEvents::stubCreated(id);
            if (!thrown_) {
                // Set before the throw, as nothing after it would run. The second conversion then
                // finds the flag set and succeeds.
                thrown_ = true;
                throw ImplementationFailure();
            }
        }

    private:
        bool thrown_ = false;
    };
    const auto implementation = std::make_shared<ThrowsOnce>();
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    // No handle comes back from a conversion that throws, so there is nothing for the test to
    // release; the live counts below confirm that the new flat object is gone.
    EXPECT_THROW(ConvertStatusClientPtr_TO_pelto_status_client_h(implementation), ImplementationFailure);
    EXPECT_EQ(pelto::testing::liveCounts(), before);
    EXPECT_TRUE(paired(implementation->events())) << testing::PrintToString(implementation->events());
    pelto_faults::expectConversionsProceed();

    pelto_status_client_t* const handle = ConvertStatusClientPtr_TO_pelto_status_client_h(implementation);
    ASSERT_NE(handle, nullptr);
    // The last event must carry the id of the handle just made, which shows that the announcement
    // belongs to the second flat object and not to the first.
    EXPECT_EQ(implementation->events().back(), created(pelto_status_client__get_instance_id(handle)));
    // Converting back gives the same implementation, so the registry knows the new flat object and
    // does not treat it as foreign.
    EXPECT_EQ(Convertpelto_status_client_h_TO_StatusClientPtr(handle), implementation);
    pelto_status_client__remove_ref(handle);
    EXPECT_TRUE(paired(implementation->events()));
    EXPECT_EQ(implementation.use_count(), 1) << "the registry let the implementation go";
}

// ---- flat calls inside stub callbacks ---------------------------------------------------

// The implementations of Stubs reached through their flat objects, as a peer
// reaches them, with results for their callbacks: new implementations, a
// proxy, strings.
struct StubCalls : Stubs {
    // No flat object until a callback returns them.
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockSession>>> openedSession =
        notified<pelto_test::MockSession>();
    const std::shared_ptr<NiceMock<Notified<pelto_test::MockBitmap>>> createdBitmap =
        notified<pelto_test::MockBitmap>();
    // The source of a proxy that a callback can return, as opposed to the implementation in
    // openedSession.
    pelto_test::ForeignSession foreignSession;
    // The base class is constructed first and registers the server there, so connecting in a
    // member initialiser already finds it.
    pelto_transfer_t* const transferHandle = pelto_transfer__connect();  // the registered server
    long resultOwners = 0;                                               // the test's and the mocks' actions

    StubCalls() {
        // DoAll runs both actions and returns the result of the last. SetArgReferee<3> counts from
        // 0, so the 7 goes into the fourth parameter, the output argument.
        ON_CALL(*transfer, openSession(_, _, _, _))
            .WillByDefault(testing::DoAll(testing::SetArgReferee<3>(7), testing::Return(openedSession)));
        ON_CALL(*transfer, getFirmwareVersion()).WillByDefault(testing::Return("fw 1"));
        ON_CALL(*transfer, getDriverVersion()).WillByDefault(testing::Return("driver 2"));
        ON_CALL(*session, createBitmap(_)).WillByDefault(testing::Return(createdBitmap));
        // Measured after the actions are set up, because Return keeps copies of the shared
        // pointers and how many is gMock's affair. Any extra owner found later must come from the
        // registry.
        resultOwners = openedSession.use_count() + createdBitmap.use_count();
    }
    // Runs before the base destructor, so this reference to the server's flat object is gone by
    // the time the server is withdrawn.
    ~StubCalls() { pelto_transfer__remove_ref(transferHandle); }

    // The kept flat objects are as they were, each announced once, and the
    // results' flat objects are gone with their notifications paired.
    void expectIntact() const {
        for (const std::vector<std::string>& events : {session->events(), bitmap->events(), monitor->events(),
                                                       transferClient->events(), statusClient->events()}) {
            // The single event is the creation. The base class still holds a handle to each of
            // these flat objects, so a destruction here would mean that the failed call had
            // released a reference it did not own.
            EXPECT_EQ(events.size(), 1u) << testing::PrintToString(events);
        }
        EXPECT_EQ(referenceCount(sessionHandle), 1);
        EXPECT_EQ(referenceCount(bitmapHandle), 1);
        EXPECT_EQ(referenceCount(statusClientHandle), 1);
        for (const std::vector<std::string>& events : {openedSession->events(), createdBitmap->events()}) {
            // An empty list passes too, which is the outcome when the call fails before the
            // callback's result gets a flat object, or when the callback does not return that
            // object.
            EXPECT_TRUE(paired(events)) << testing::PrintToString(events);
        }
        EXPECT_EQ(openedSession.use_count() + createdBitmap.use_count(), resultOwners)
            << "the registry let the results go";
    }
};

TEST(StubFaults, EveryFlatCallOfEveryStubCallback) {
    using Call = std::pair<const char*, std::function<void(StubCalls&)>>;
    // The flat functions are called directly on the handles, so the recorded positions include
    // those the stubs make to convert arguments and results, besides the outer call.
    const Call calls[] = {
        {"open_session giving an implementation",
         [](StubCalls& s) {
             pelto__int_t out = 0;
             // The result is released inside the run, so the release and the destroy callback it
             // sets off are positions as well. failEachCall tries such positions in a child
             // process first.
             pelto_session__remove_ref(pelto_transfer_open_session(s.transferHandle, s.text, s.text, 3, &out));
         }},
        {"open_session giving a proxy",
         [](StubCalls& s) {
             // The latest ON_CALL takes precedence over the one from the constructor. The earlier
             // action stays stored with its copy of openedSession, so resultOwners remains the
             // right figure. The handle is converted inside the run, which makes that conversion's
             // flat calls positions too.
             ON_CALL(*s.transfer, openSession(_, _, _, _))
                 .WillByDefault(testing::Return(Convertpelto_session_h_TO_SessionPtr(s.foreignSession.handle())));
             pelto__int_t out = 0;
             pelto_session__remove_ref(pelto_transfer_open_session(s.transferHandle, s.text, s.text, 3, &out));
         }},
        {"add_status_listener with a foreign listener",
         [](StubCalls& s) {
             // A foreign listener reaches the implementation as a proxy, and the local one in the
             // next case as the implementation behind its handle, so the two cases fail different
             // calls.
             pelto_transfer_add_status_listener(s.transferHandle, s.text, s.foreignStatusClient.handle());
         }},
        {"add_status_listener with a local listener",
         [](StubCalls& s) { pelto_transfer_add_status_listener(s.transferHandle, s.text, s.statusClientHandle); }},
        {"remove_status_listener",
         [](StubCalls& s) { pelto_transfer_remove_status_listener(s.transferHandle, s.foreignStatusClient.handle()); }},
        {"initialize_after_low_power",
         [](StubCalls& s) { pelto_transfer_initialize_after_low_power(s.transferHandle); }},
        {"get_firmware_version",
         [](StubCalls& s) { pelto_string__destruct(pelto_transfer_get_firmware_version(s.transferHandle)); }},
        {"get_driver_version",
         [](StubCalls& s) { pelto_string__destruct(pelto_transfer_get_driver_version(s.transferHandle)); }},
        {"reset_board", [](StubCalls& s) { pelto_transfer_reset_board(s.transferHandle); }},
        {"create_bitmap",
         [](StubCalls& s) { pelto_bitmap__remove_ref(pelto_session_create_bitmap(s.sessionHandle, s.bitmapInfo)); }},
        {"subscribe with a foreign client",
         [](StubCalls& s) { pelto_session_subscribe(s.sessionHandle, s.foreignTransferClient.handle()); }},
        {"subscribe with a local client",
         [](StubCalls& s) { pelto_session_subscribe(s.sessionHandle, s.transferClientHandle); }},
        {"unsubscribe", [](StubCalls& s) { pelto_session_unsubscribe(s.sessionHandle); }},
        {"session close", [](StubCalls& s) { pelto_session_close(s.sessionHandle); }},
        {"write_chunk with a foreign monitor",
         [](StubCalls& s) { pelto_bitmap_write_chunk(s.bitmapHandle, 1, 2, 3, s.foreignMonitor.handle()); }},
        {"write_chunk with a local monitor",
         [](StubCalls& s) { pelto_bitmap_write_chunk(s.bitmapHandle, 1, 2, 3, s.monitorHandle); }},
        {"bitmap close", [](StubCalls& s) { pelto_bitmap_close(s.bitmapHandle); }},
        {"prepare_for_transfer",
         [](StubCalls& s) { pelto_bitmap_prepare_for_transfer(s.bitmapHandle, s.transferInfo); }},
        {"abort", [](StubCalls& s) { pelto_bitmap_abort(s.bitmapHandle); }},
        {"write_chunk_handled",
         [](StubCalls& s) { pelto_write_chunk_monitor_write_chunk_handled(s.monitorHandle, 1, 5); }},
        {"chunk_write_completed",
         [](StubCalls& s) { pelto_transfer_client_chunk_write_completed(s.transferClientHandle, 6); }},
        {"bitmap_prepared with a foreign bitmap",
         [](StubCalls& s) { pelto_transfer_client_bitmap_prepared(s.transferClientHandle, s.foreignBitmap.handle()); }},
        {"bitmap_prepared with a local bitmap",
         [](StubCalls& s) { pelto_transfer_client_bitmap_prepared(s.transferClientHandle, s.bitmapHandle); }},
        {"transfer_completed",
         [](StubCalls& s) {
             pelto_transfer_client_transfer_completed(s.transferClientHandle, s.foreignBitmap.handle(), 1);
         }},
        {"connected", [](StubCalls& s) { pelto_status_client_connected(s.statusClientHandle); }},
        {"disconnected", [](StubCalls& s) { pelto_status_client_disconnected(s.statusClientHandle); }},
    };
    Summary summary;
    for (const auto& [name, call] : calls) {
        const Prepare prepare = [&call = call] {
            // A full set of stubs is registered and connected again for each position, so a call
            // that went wrong cannot influence the next one.
            const auto world = std::make_shared<StubCalls>();
            return Trial{[world, &call] { call(*world); }, [world] { world->expectIntact(); }};
        };
        summary += failEachCall(std::string("the ") + name + " callback", prepare);
    }
    pelto_faults::printSummary("stub callbacks", summary);
    EXPECT_GT(summary.injected, 0);
}

// ---- releases whose destroy callback throws -----------------------------------------

// Throws from its first stubDestroyed. The release that ran the destroy callback
// passes the exception on, having given its reference back.
template <class Base>
class ThrowsWhenDestroyed : public Base {
public:
    void stubDestroyed() override {
        // The base records the destruction before the exception leaves, so the notifications still
        // pair although this function throws.
        Base::stubDestroyed();
        // exchange sets the flag and returns its old value in one step: the first call sees false
        // and throws, and later calls see true and return normally.
        if (!std::exchange(thrown_, true)) throw ImplementationFailure();
    }

private:
    bool thrown_ = false;
};

TEST(ReleaseFaults, AnUnregisterServerWhoseReleaseThrowsHasWithdrawnTheServer) {
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    const auto server = std::make_shared<NiceMock<ThrowsWhenDestroyed<Server>>>();
    // Registering makes the server's flat object and the registration holds it, so withdrawing
    // gives back the last reference and runs the destroy callback.
    Server::publish(server);
    // The exception comes from stubDestroyed, passes through the release and reaches the caller of
    // UnregisterServer.
    EXPECT_THROW(Server::withdraw(), ImplementationFailure);
    EXPECT_EQ(pelto::testing::liveCounts(), before);
    // A second withdrawal would release the same flat object again if the first had thrown before
    // clearing the registration.
    EXPECT_NO_THROW(Server::withdraw()) << "nothing is registered any more";
    EXPECT_TRUE(paired(server->events())) << testing::PrintToString(server->events());
    // Only the test's own pointer is left, so neither the registration nor the registry still owns
    // the server.
    EXPECT_EQ(server.use_count(), 1);
}

TEST(ReleaseFaults, ARegisterServerWhoseReleaseOfTheReplacedServerThrowsHasRegisteredTheNewOne) {
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    // Only the replaced server throws. The new one is an ordinary Server, so the withdrawal at the
    // end of the test completes normally.
    const auto replaced = std::make_shared<NiceMock<ThrowsWhenDestroyed<Server>>>();
    const auto server = std::make_shared<NiceMock<Server>>();
    Server::publish(replaced);
    // Publishing the new server releases the flat object of the old one, and that release is what
    // throws.
    EXPECT_THROW(Server::publish(server), ImplementationFailure);
    EXPECT_CALL(*server, resetBoard());
    // The expectation on the new server is met only if Connect leads to it, which proves that the
    // registration took effect despite the exception.
    ITransfer::Connect()->resetBoard();
    Server::withdraw();
    EXPECT_EQ(pelto::testing::liveCounts(), before);
    for (const auto& events : {replaced->events(), server->events()}) {
        // The replaced server got its destruction from the failed replacement and the new one from
        // the withdrawal, so both lists are complete at this point.
        EXPECT_EQ(events.size(), 2u) << testing::PrintToString(events);
        EXPECT_TRUE(paired(events)) << testing::PrintToString(events);
    }
}

// A proxy method gives back the flat object it made for an argument once the
// call has returned. The foreign objects keep no reference, so that release
// ends the flat object, whose implementation then throws from stubDestroyed:
// the exception reaches the method's caller, every reference given back once.
template <class Mock, class Call>
void expectArgumentReleaseFailurePassedOn(const Call& call) {
    // The proxies used by call exist already and are part of this count, so what has to disappear
    // again is the argument's flat object alone.
    const pelto::testing::LiveCounts before = pelto::testing::liveCounts();
    // A new argument for each use, because ThrowsWhenDestroyed throws only the first time. The
    // mock type is named by the caller, while the type of call is deduced.
    const auto argument = std::make_shared<NiceMock<ThrowsWhenDestroyed<Notified<Mock>>>>();
    EXPECT_THROW(call(argument), ImplementationFailure);
    EXPECT_EQ(pelto::testing::liveCounts(), before);
    // Exactly one creation and one destruction. A reference given back twice or not at all would
    // show here or in the live counts above.
    EXPECT_EQ(argument->events().size(), 2u) << testing::PrintToString(argument->events());
    EXPECT_TRUE(paired(argument->events())) << testing::PrintToString(argument->events());
    // The temporary interface pointer made for the method's parameter is gone once the call has
    // ended, so a count above 1 would mean a forgotten owner.
    EXPECT_EQ(argument.use_count(), 1) << "the registry let the argument go";
}

TEST(ReleaseFaults, AProxyMethodWhoseArgumentReleaseThrowsPassesItOnAndGivesEveryReferenceBackOnce) {
    // Declared before the proxies so that Connect finds this server, and destroyed after them.
    pelto_test::ForeignTransfer server;
    pelto_test::ForeignSession session;
    pelto_test::ForeignBitmap bitmap;
    pelto_test::ForeignTransferClient transferClient;
    const std::shared_ptr<ITransfer> transfer = ITransfer::Connect();
    const std::shared_ptr<ISession> sessionProxy = Convertpelto_session_h_TO_SessionPtr(session.handle());
    const std::shared_ptr<IBitmap> bitmapProxy = Convertpelto_bitmap_h_TO_BitmapPtr(bitmap.handle());
    const std::shared_ptr<ITransferClient> transferClientProxy =
        Convertpelto_transfer_client_h_TO_TransferClientPtr(transferClient.handle());

    expectArgumentReleaseFailurePassedOn<pelto_test::MockStatusClient>(
        [&](const auto& listener) { transfer->addStatusListener("listener", listener); });
    // The foreign object recorded the call, so the exception came from the release that follows
    // the call and did not prevent the delivery. The same check follows each of the other methods.
    EXPECT_EQ(server.calls().back(), "add_status_listener(listener,h)");
    expectArgumentReleaseFailurePassedOn<pelto_test::MockStatusClient>(
        [&](const auto& listener) { transfer->removeStatusListener(listener); });
    EXPECT_EQ(server.calls().back(), "remove_status_listener(h)");
    expectArgumentReleaseFailurePassedOn<pelto_test::MockTransferClient>(
        [&](const auto& client) { sessionProxy->subscribe(client); });
    EXPECT_EQ(session.calls().back(), "subscribe(h)");
    expectArgumentReleaseFailurePassedOn<pelto_test::MockWriteChunkMonitor>(
        [&](const auto& monitor) { bitmapProxy->writeChunk(1, 2, 3, monitor); });
    // The three numbers arrive in the order in which they were passed, with the monitor's handle
    // last.
    EXPECT_EQ(bitmap.calls().back(), "write_chunk(1,2,3,h)");
    expectArgumentReleaseFailurePassedOn<pelto_test::MockBitmap>(
        [&](const auto& prepared) { transferClientProxy->bitmapPrepared(prepared); });
    EXPECT_EQ(transferClient.calls().back(), "bitmap_prepared(h)");
    expectArgumentReleaseFailurePassedOn<pelto_test::MockBitmap>([&](const auto& completed) {
        transferClientProxy->transferCompleted(completed, TRANSFERRESULT_FAILED_RESET_REQUIRED);
    });
    // The recorded 1 is the flat value of TRANSFERRESULT_FAILED_RESET_REQUIRED, so the result was
    // delivered along with the bitmap before its release threw.
    EXPECT_EQ(transferClient.calls().back(), "transfer_completed(h,1)");
}

}  // namespace
