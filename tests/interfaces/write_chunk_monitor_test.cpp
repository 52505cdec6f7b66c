// IWriteChunkMonitor in both directions: the flag and the integer arrive unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <climits>
#include <memory>

#include "support/flat_objects.h"

namespace {

using namespace vrel::iface::pelto;
using Call = pelto_test::ForeignWriteChunkMonitor::Call;
using testing::ElementsAre;

class MockWriteChunkMonitor : public IWriteChunkMonitor {
public:
    MOCK_METHOD(void, writeChunkHandled, (bool flag, int value), (override));
};

// The flat flag is a number, so the proxy must turn true into exactly 1 and false into 0. The
// values -5, 0 and INT_MAX cover a negative number, zero and the upper limit.
TEST(WriteChunkMonitorProxy, PassesFlagAsOneOrZeroAndTheValueUnchanged) {
    const pelto_test::ForeignWriteChunkMonitor foreign;
    const auto proxy = Convertpelto_write_chunk_monitor_h_TO_WriteChunkMonitorPtr(foreign.handle());
    pelto::testing::startJournal();
    proxy->writeChunkHandled(true, -5);
    proxy->writeChunkHandled(false, 0);
    proxy->writeChunkHandled(true, INT_MAX);
    // Each also accepts an empty journal; the list of three calls below is what proves that the
    // calls arrived.
    EXPECT_THAT(pelto::testing::functionNames(pelto::testing::stopJournal()),
                testing::Each("pelto_write_chunk_monitor_write_chunk_handled"));
    EXPECT_THAT(foreign.calls(), ElementsAre(Call{1, -5}, Call{0, 0}, Call{1, INT_MAX}));
}

TEST(WriteChunkMonitorStub, ReadsAnyNonZeroFlagAsTrue) {
    const auto monitor = std::make_shared<testing::StrictMock<MockWriteChunkMonitor>>();
    pelto_write_chunk_monitor_t* const handle = ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(monitor);
    {
        // InSequence binds the expectations made while it is in scope, which is the reason for the
        // extra braces.
        testing::InSequence order;
        EXPECT_CALL(*monitor, writeChunkHandled(true, 0));
        EXPECT_CALL(*monitor, writeChunkHandled(true, -1));
        EXPECT_CALL(*monitor, writeChunkHandled(false, INT_MIN));
    }
    pelto_write_chunk_monitor_write_chunk_handled(handle, 1, 0);
    // 0x80 has its lowest bit clear and is not equal to 1, so a stub that tested either of these
    // would wrongly deliver false.
    pelto_write_chunk_monitor_write_chunk_handled(handle, static_cast<pelto__boolean_t>(0x80), -1);
    pelto_write_chunk_monitor_write_chunk_handled(handle, 0, INT_MIN);
    // The conversion handed out a reference that the caller owns, so it is given back here.
    pelto_write_chunk_monitor__remove_ref(handle);
}

TEST(WriteChunkMonitorConversions, KeepIdentityBothWays) {
    const auto monitor = std::make_shared<testing::NiceMock<MockWriteChunkMonitor>>();
    pelto_write_chunk_monitor_t* const first = ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(monitor);
    pelto_write_chunk_monitor_t* const second = ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(monitor);
    EXPECT_EQ(first, second);
    // Each conversion added a reference to the same flat object. The first one is still held
    // during the second, which keeps that object alive to be found again.
    EXPECT_EQ(pelto::testing::referenceCount(first), 2);
    EXPECT_EQ(Convertpelto_write_chunk_monitor_h_TO_WriteChunkMonitorPtr(first), monitor);
    pelto_write_chunk_monitor__remove_ref(first);
    pelto_write_chunk_monitor__remove_ref(second);

    const pelto_test::ForeignWriteChunkMonitor foreign;
    const auto proxy = Convertpelto_write_chunk_monitor_h_TO_WriteChunkMonitorPtr(foreign.handle());
    EXPECT_EQ(Convertpelto_write_chunk_monitor_h_TO_WriteChunkMonitorPtr(foreign.handle()), proxy);
    // A proxy converts back to the handle it wraps, with no stub around it. The result still
    // carries a reference of its own, released below.
    pelto_write_chunk_monitor_t* const own = ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(proxy);
    EXPECT_EQ(own, foreign.handle());
    pelto_write_chunk_monitor__remove_ref(own);
}

}  // namespace
