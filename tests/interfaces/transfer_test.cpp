// ITransfer: Connect, the proxy's methods on a foreign server, and a server of
// our own published with RegisterServer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <quar/sds_testing.h>
#include <vrel/iface/pelto/transfer.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/flat_objects.h"
#include "support/mocks.h"

namespace {

using namespace vrel::iface::pelto;
using pelto::testing::referenceCount;
using pelto::testing::startJournal;
using pelto::testing::stopJournal;
using pelto::testing::texts;
using pelto_test::created;
using pelto_test::ForeignTransfer;
using pelto_test::MockTransfer;
using testing::_;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::NiceMock;
using testing::Return;
using testing::StrictMock;

// Both calls return the same proxy while it is alive, so the count of 2 is the fixture's own
// reference plus that proxy's. A reference left over from either Connect would raise it to 3 or
// more.
TEST(TransferConnect, GivesOneProxyOfTheServerHandle) {
    const ForeignTransfer server;
    const auto first = ITransfer::Connect();
    const auto second = ITransfer::Connect();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(referenceCount(server.handle()), 2) << "the connected reference was given back";
}

// Capture starts before Connect, so a report made while connecting would fail the test as well as
// one made by a call. With no server the results are a null session, empty strings and an out
// value of 0.
TEST(TransferConnect, WithoutAServerGivesAProxyWhoseOperationsDoNothingQuietly) {
    quar::sds::testing::startCapture();
    const auto transfer = ITransfer::Connect();
    ASSERT_NE(transfer, nullptr);
    // A non-zero start shows that the call overwrites the caller's variable: 42 has to become 0.
    int out = 42;
    EXPECT_EQ(transfer->openSession("a", "b", 1, out), nullptr);
    EXPECT_EQ(out, 0) << "the flat out integer starts at 0";
    EXPECT_EQ(transfer->getFirmwareVersion(), "");
    EXPECT_EQ(transfer->getDriverVersion(), "");
    transfer->resetBoard();
    EXPECT_TRUE(quar::sds::testing::stopCapture().empty()) << "no report";
}

TEST(TransferProxy, OpenSessionPassesItsArgumentsAndFreesItsStrings) {
    ForeignTransfer server;
    server.outToWrite = -9;
    const auto transfer = ITransfer::Connect();
    int out = 42;
    // The journal starts after Connect, so the list below holds the flat calls of openSession
    // alone.
    startJournal();
    EXPECT_EQ(transfer->openSession("client;1", "", -3, out), nullptr);
    // The empty second argument still gets a flat string of its own, hence two constructs and two
    // destructs around the call. The returned session is released even when it is null, which is
    // the last entry.
    EXPECT_THAT(texts(stopJournal()), ElementsAre("pelto_string__construct(h)", "pelto_string__construct(h)",
                                                  "pelto_transfer_open_session(h,h,h)", "pelto_string__destruct(h)",
                                                  "pelto_string__destruct(h)", "pelto_session__remove_ref(null)"));
    EXPECT_THAT(server.calls(), ElementsAre("open_session(client;1,,-3)"));
    EXPECT_EQ(out, -9);

    // The variable still holds -9 from the first call, so reading 0 proves that each call starts
    // from a fresh flat integer and not from the caller's old value.
    server.writesOut = false;
    transfer->openSession("x", "y", 0, out);
    EXPECT_EQ(out, 0) << "an out value the server does not write is 0";
}

TEST(TransferProxy, OpenSessionGivesTheSessionAndGivesBackTheReturnedReference) {
    ForeignTransfer server;
    const pelto_test::ForeignSession session;
    server.sessionToReturn = session.handle();
    const auto transfer = ITransfer::Connect();
    int out = 0;
    const auto opened = transfer->openSession("a", "b", 1, out);
    ASSERT_NE(opened, nullptr);
    // One reference belongs to the fixture and one to the proxy in opened. The reference that came
    // with the return value would make it 3 if the proxy kept it besides its own.
    EXPECT_EQ(referenceCount(session.handle()), 2);
    opened->close();
    EXPECT_THAT(session.calls(), ElementsAre("close()"));
}

TEST(TransferProxy, StatusListenersTravelAsStubsOrNullHandles) {
    const ForeignTransfer server;
    const auto transfer = ITransfer::Connect();
    const auto listener = std::make_shared<NiceMock<pelto_test::MockStatusClient>>();
    transfer->addStatusListener("monitor", listener);
    transfer->removeStatusListener(listener);
    // A stub shares ownership of its listener, so a count of 1 means that no stub outlived the two
    // calls and only this test's pointer is left.
    EXPECT_EQ(listener.use_count(), 1) << "the listener's stub was given back after each call";

    // A null listener gets no stub: the flat call receives null, and the release that follows runs
    // on null too. The name string is freed before the listener's handle.
    startJournal();
    transfer->addStatusListener("none", nullptr);
    transfer->removeStatusListener(nullptr);
    EXPECT_THAT(texts(stopJournal()),
                ElementsAre("pelto_string__construct(h)", "pelto_transfer_add_status_listener(h,h,null)",
                            "pelto_string__destruct(h)", "pelto_status_client__remove_ref(null)",
                            "pelto_transfer_remove_status_listener(h,null)", "pelto_status_client__remove_ref(null)"));
    EXPECT_THAT(server.calls(), ElementsAre("add_status_listener(monitor,h)", "remove_status_listener(h)",
                                            "add_status_listener(none,null)", "remove_status_listener(null)"));
}

TEST(TransferProxy, VersionsAreCopiedAndTheirFlatStringsFreed) {
    ForeignTransfer server;
    server.firmwareVersion = "fw 2.1";
    server.driverVersion = "";
    const auto transfer = ITransfer::Connect();
    // Each getter shows the same order: the flat call, the string built for its result, then its
    // destruct once the text is copied. The empty driver version takes the same path, and the last
    // two methods involve no strings.
    startJournal();
    EXPECT_EQ(transfer->getFirmwareVersion(), "fw 2.1");
    EXPECT_EQ(transfer->getDriverVersion(), "");
    transfer->initializeAfterLowPower();
    transfer->resetBoard();
    EXPECT_THAT(
        texts(stopJournal()),
        ElementsAre("pelto_transfer_get_firmware_version(h)", "pelto_string__construct(h)", "pelto_string__destruct(h)",
                    "pelto_transfer_get_driver_version(h)", "pelto_string__construct(h)", "pelto_string__destruct(h)",
                    "pelto_transfer_initialize_after_low_power(h)", "pelto_transfer_reset_board(h)"));
}

// Joins the mocked methods and the record of stub events in one object, so a test can set
// expectations on a server and read from events() when its flat object came and went.
class NotifiedTransferBase : public MockTransfer, public pelto_test::StubEvents {};
using NotifiedTransfer = StrictMock<NotifiedTransferBase>;

// Registration outlives a test body, so TearDown withdraws the server before the next test calls
// Connect. It also drops the registration's hold on the mock, which lets the mock be destroyed and
// its expectations be verified with the fixture.
class RegisteredServer : public testing::Test {
protected:
    void SetUp() override { MockTransfer::registerServer(server); }
    void TearDown() override { MockTransfer::unregisterServer(); }

    const std::shared_ptr<NotifiedTransfer> server = std::make_shared<NotifiedTransfer>();
};

TEST_F(RegisteredServer, IsReachedThroughAProxyAlsoInItsOwnProcess) {
    ASSERT_EQ(server->events().size(), 1u) << "stubCreated ran before RegisterServer returned";
    const auto transfer = ITransfer::Connect();
    EXPECT_NE(transfer, server);
    EXPECT_CALL(*server, resetBoard());
    // The string is 10 characters long: "drv", a NUL and "hidden". Text crosses the flat layer up
    // to its first NUL, so the client reads "drv".
    EXPECT_CALL(*server, getDriverVersion()).WillOnce(Return(std::string("drv\0hidden", 10)));
    transfer->resetBoard();
    EXPECT_EQ(transfer->getDriverVersion(), "drv");
}

TEST_F(RegisteredServer, OpenSessionWritesZeroForAnUnsetOutAndNullForNoSession) {
    auto session = std::make_shared<NiceMock<pelto_test::MockSession>>();
    // The two actions run in order. The first leaves out alone, so the client's 42 becomes 0; the
    // second writes 77 and returns a session, and both reach the client.
    EXPECT_CALL(*server, openSession("job", "", -1, _))
        .WillOnce(Return(nullptr))
        .WillOnce([&](const std::string&, const std::string&, int, int& out) {
            out = 77;
            return session;
        });
    const auto transfer = ITransfer::Connect();
    int out = 42;
    EXPECT_EQ(transfer->openSession("job", "", -1, out), nullptr);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(transfer->openSession("job", "", -1, out), session) << "a local session arrives as itself";
    EXPECT_EQ(out, 77);
}

TEST_F(RegisteredServer, StatusListenerCallbacksDeliverTheClientOrAnEmptyPointer) {
    const auto listener = std::make_shared<NiceMock<pelto_test::MockStatusClient>>();
    // The expectations compare pointers, so the listener has to arrive as the very object passed
    // in, not as a proxy around it, and null has to arrive as an empty pointer.
    EXPECT_CALL(*server, addStatusListener("a", std::shared_ptr<IStatusClient>(listener)));
    EXPECT_CALL(*server, addStatusListener("b", std::shared_ptr<IStatusClient>()));
    EXPECT_CALL(*server, removeStatusListener(std::shared_ptr<IStatusClient>(listener)));
    EXPECT_CALL(*server, initializeAfterLowPower());
    const auto transfer = ITransfer::Connect();
    transfer->addStatusListener("a", listener);
    transfer->addStatusListener("b", nullptr);
    transfer->removeStatusListener(listener);
    transfer->initializeAfterLowPower();
}

// Client and server share a process here, and the exception passes through stub and proxy with its
// type intact.
TEST_F(RegisteredServer, AnExceptionFromTheServerReachesTheClient) {
    EXPECT_CALL(*server, getFirmwareVersion()).WillOnce(testing::Throw(std::runtime_error("board offline")));
    const auto transfer = ITransfer::Connect();
    EXPECT_THROW(transfer->getFirmwareVersion(), std::runtime_error);
}

TEST(TransferRegistration, StubDestroyedFollowsUnregisterOnceTheLastClientProxyIsGone) {
    const auto server = std::make_shared<NotifiedTransfer>();
    MockTransfer::registerServer(server);
    // Keeps the creation event's text, so the final check can compare against it without spelling
    // it out.
    const auto events = server->events();
    ASSERT_EQ(events.size(), 1u);
    auto client = ITransfer::Connect();
    // The flat object has two holders, the registration and the client's proxy. Unregistering
    // drops the first, and the stub goes only when client.reset() drops the second.
    MockTransfer::unregisterServer();
    EXPECT_EQ(server->events().size(), 1u) << "the client's proxy still holds the flat object";
    client.reset();
    EXPECT_THAT(server->events(), ElementsAre(events.front(), "destroyed"));
    // The destroyed stub has let go of the server, which leaves this test as its sole owner.
    EXPECT_EQ(server.use_count(), 1);
}

TEST(TransferRegistration, RegisteringAgainGivesBackTheReplacedReference) {
    const auto first = std::make_shared<NotifiedTransfer>();
    const auto second = std::make_shared<NotifiedTransfer>();
    MockTransfer::registerServer(first);
    MockTransfer::registerServer(first);
    EXPECT_EQ(first->events().size(), 1u) << "the same server keeps its flat object";
    // No client holds the first server's flat object, so replacing the registration releases its
    // last reference and destroys it at once.
    MockTransfer::registerServer(second);
    EXPECT_EQ(first->events().back(), "destroyed");
    MockTransfer::unregisterServer();
    EXPECT_EQ(second->events().back(), "destroyed");

    // The second unregister finds nothing registered and a null server registers nothing, so
    // neither makes a flat call.
    startJournal();
    MockTransfer::unregisterServer();
    MockTransfer::registerServer(nullptr);
    EXPECT_THAT(stopJournal(), IsEmpty()) << "nothing registered, nothing to do";
}

TEST(TransferRegistration, EvenAProxyGetsAFlatObjectOfItsOwn) {
    const ForeignTransfer foreign;
    const auto proxy = ITransfer::Connect();
    // The proxy is treated like any other implementation and wrapped in a new stub; its foreign
    // handle is not published again. Connect therefore finds a different object than before, and
    // the call below passes through two proxies.
    MockTransfer::registerServer(proxy);
    const auto again = ITransfer::Connect();
    EXPECT_NE(again, proxy) << "the newest transfer object is the proxy's own flat object";
    again->resetBoard();
    EXPECT_THAT(foreign.calls(), ElementsAre("reset_board()")) << "through our stub to the proxy to the server";
    MockTransfer::unregisterServer();
}

}  // namespace
