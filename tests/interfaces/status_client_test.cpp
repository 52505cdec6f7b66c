// IStatusClient: the proxy's methods reach the flat layer, and the flat layer's
// calls on a published implementation reach it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/status_client.h>

#include <memory>

#include "support/flat_objects.h"

namespace {

using namespace vrel::iface::pelto;
using testing::ElementsAre;

// A mock private to this file, which does without the shared mocks header.
class MockStatusClient : public IStatusClient {
public:
    MOCK_METHOD(void, connected, (), (override));
    MOCK_METHOD(void, disconnected, (), (override));
};

// The journal must hold the three calls and nothing else: an add_ref or remove_ref round a method
// would make the list differ.
TEST(StatusClientProxy, MethodsMakeExactlyTheirFlatCall) {
    const pelto_test::ForeignStatusClient foreign;
    const auto proxy = Convertpelto_status_client_h_TO_StatusClientPtr(foreign.handle());

    pelto::testing::startJournal();
    proxy->connected();
    proxy->disconnected();
    proxy->connected();
    EXPECT_THAT(pelto::testing::texts(pelto::testing::stopJournal()),
                ElementsAre("pelto_status_client_connected(h)", "pelto_status_client_disconnected(h)",
                            "pelto_status_client_connected(h)"));
    // Counted by the foreign object itself, so the calls are known to have arrived and not just to
    // have been recorded.
    EXPECT_EQ(foreign.connectedCalls(), 2);
    EXPECT_EQ(foreign.disconnectedCalls(), 1);
}

// Disconnected is called before connected, and the sequence demands that order, so a stub that
// mixed up the two entries would fail.
TEST(StatusClientStub, FlatCallsReachTheImplementation) {
    const auto implementation = std::make_shared<testing::StrictMock<MockStatusClient>>();
    pelto_status_client_t* const handle = ConvertStatusClientPtr_TO_pelto_status_client_h(implementation);
    {
        testing::InSequence order;
        EXPECT_CALL(*implementation, disconnected());
        EXPECT_CALL(*implementation, connected());
    }
    pelto_status_client_disconnected(handle);
    pelto_status_client_connected(handle);
    pelto_status_client__remove_ref(handle);
}

TEST(StatusClientStub, ImplementationIsCalledWithNoLockHeld) {
    // Converting on another thread from inside the method would block for good
    // if the callback held the stub lock.
    class ConvertsWhenConnected : public IStatusClient {
    public:
        // Runs inside the flat connected call. A second thread is needed because a recursive lock
        // would let the calling thread in again and hide the fault; join then makes the callback
        // wait for the conversion.
        void connected() override {
            std::thread([this] {
                pelto_status_client_t* const other = ConvertStatusClientPtr_TO_pelto_status_client_h(
                    std::make_shared<testing::NiceMock<MockStatusClient>>());
                // Plain bool is enough: join orders this write before the read in the test.
                converted = other != nullptr;
                // Released on the second thread too, so giving a stub back is also tried while the
                // callback is running.
                pelto_status_client__remove_ref(other);
            }).join();
        }
        void disconnected() override {}
        bool converted = false;
    };
    const auto implementation = std::make_shared<ConvertsWhenConnected>();
    pelto_status_client_t* const handle = ConvertStatusClientPtr_TO_pelto_status_client_h(implementation);
    pelto_status_client_connected(handle);
    EXPECT_TRUE(implementation->converted);
    pelto_status_client__remove_ref(handle);
}

}  // namespace
