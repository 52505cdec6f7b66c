// IBitmap in both directions: chunks with their monitors, preparation with a
// TransferInfo, close and abort.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/bitmap.h>

#include <memory>
#include <stdexcept>

#include "support/flat_objects.h"
#include "support/mocks.h"

namespace {

using namespace vrel::iface::pelto;
using pelto::testing::startJournal;
using pelto::testing::stopJournal;
using pelto::testing::texts;
using pelto_test::ForeignBitmap;
using testing::_;
using testing::ElementsAre;
using testing::NiceMock;
using testing::StrictMock;

// The value that both prepareForTransfer tests pass and later compare with what arrived on the
// other side.
TransferInfo colourTransfer() {
    TransferInfo info;
    info.setIsColor(true);
    info.setRotate180(true);
    return info;
}

// The three integers differ from one another, so two swapped arguments would change the recorded
// text; the monitor shows there only as h, a handle that is not null.
TEST(BitmapProxy, WriteChunkPassesTheIntegersInOrderAndAStubOfTheMonitor) {
    const ForeignBitmap foreign;
    const auto proxy = Convertpelto_bitmap_h_TO_BitmapPtr(foreign.handle());
    const auto monitor = std::make_shared<pelto_test::MockWriteChunkMonitor>();

    proxy->writeChunk(7, -2, 0, monitor);
    EXPECT_THAT(foreign.calls(), ElementsAre("write_chunk(7,-2,0,h)"));
    EXPECT_TRUE(foreign.lastMonitorWasLocal);
    // During the call the stub shares ownership of the monitor. A count of 1 means only this
    // test's pointer is left, so the proxy dropped the last reference to the handle it made.
    EXPECT_EQ(monitor.use_count(), 1) << "the proxy gave the monitor's stub back after the call";
}

TEST(BitmapProxy, EmptyMonitorIsANullHandleStillGivenBack) {
    const ForeignBitmap foreign;
    const auto proxy = Convertpelto_bitmap_h_TO_BitmapPtr(foreign.handle());
    // Started after the proxy is made, so the calls of that conversion stay out of the expected
    // list.
    startJournal();
    proxy->writeChunk(1, 2, 3, nullptr);
    // The journal shows handles only, so the integers 1, 2, 3 are absent. No stub is made for an
    // empty pointer, yet the remove_ref still runs, with null.
    EXPECT_THAT(texts(stopJournal()),
                ElementsAre("pelto_bitmap_write_chunk(h,null)", "pelto_write_chunk_monitor__remove_ref(null)"));
}

TEST(BitmapProxy, PrepareForTransferPassesACopyOfTheInfoAndGivesItBack) {
    const ForeignBitmap foreign;
    const auto proxy = Convertpelto_bitmap_h_TO_BitmapPtr(foreign.handle());
    const TransferInfo info = colourTransfer();
    startJournal();
    proxy->prepareForTransfer(info);
    // The first three calls turn the info into a flat handle, before the call that passes it on.
    // The last remove_ref gives that handle back, and must come after the call because the callee
    // reads it.
    EXPECT_THAT(texts(stopJournal()),
                ElementsAre("pelto_transfer_info__add_ref(h)", "pelto_transfer_info__copy(h)",
                            "pelto_transfer_info__remove_ref(h)", "pelto_bitmap_prepare_for_transfer(h,h)",
                            "pelto_transfer_info__copy(h)",  // the foreign bitmap keeps a copy
                            "pelto_transfer_info__remove_ref(h)"));
    // By now the proxy has released its own handle, so this reads the copy the foreign bitmap
    // kept.
    EXPECT_EQ(Convertpelto_transfer_info_h_TO_TransferInfo(foreign.lastInfo), info);
}

TEST(BitmapProxy, CloseAndAbortMakeTheirCallsAndKeepTheReference) {
    const ForeignBitmap foreign;
    const auto proxy = Convertpelto_bitmap_h_TO_BitmapPtr(foreign.handle());
    proxy->close();
    proxy->abort();
    EXPECT_THAT(foreign.calls(), ElementsAre("close()", "abort()"));
    // One reference belongs to the foreign bitmap and one to the proxy, which is still in scope.
    // Neither close nor abort may drop the proxy's.
    EXPECT_EQ(pelto::testing::referenceCount(foreign.handle()), 2);
}

// Publishes a mock as a flat handle, so a test calls the flat functions and sees what reaches the
// mock. The mock is strict: a call without an expectation fails the test.
class BitmapStub : public testing::Test {
protected:
    // Gives back the one reference the conversion handed out. It runs before the members are
    // destroyed, while the mock is still held by the fixture.
    void TearDown() override { pelto_bitmap__remove_ref(handle); }

    const std::shared_ptr<StrictMock<pelto_test::MockBitmap>> bitmap =
        std::make_shared<StrictMock<pelto_test::MockBitmap>>();
    // Must stay declared after bitmap: members are initialised in declaration order, and the
    // conversion needs the finished pointer.
    pelto_bitmap_t* const handle = ConvertBitmapPtr_TO_pelto_bitmap_h(bitmap);
};

// Covers the three kinds of monitor a flat caller can pass: null, a handle made from a local
// object, and a foreign one.
TEST_F(BitmapStub, WriteChunkPassesIntegersAndTheMonitorAsItIs) {
    const auto monitor = std::make_shared<NiceMock<pelto_test::MockWriteChunkMonitor>>();
    pelto_write_chunk_monitor_t* const localMonitor =
        ConvertWriteChunkMonitorPtr_TO_pelto_write_chunk_monitor_h(monitor);
    const pelto_test::ForeignWriteChunkMonitor foreignMonitor;
    std::shared_ptr<IWriteChunkMonitor> received;
    {
        // Expectations set while this object lives must be met in the order written; the block
        // ends the sequence before the calls begin.
        testing::InSequence order;
        EXPECT_CALL(*bitmap, writeChunk(0, -1, 2147483647, std::shared_ptr<IWriteChunkMonitor>()));
        // Shared pointers compare by address, so this holds only if the local handle is turned
        // back into the very object it was made from, not into a proxy round it.
        EXPECT_CALL(*bitmap, writeChunk(1, 2, 3, std::shared_ptr<IWriteChunkMonitor>(monitor)));
        // The proxy is created during the call and its address cannot be known here, so any
        // pointer matches and is saved for use below.
        EXPECT_CALL(*bitmap, writeChunk(4, 5, 6, _)).WillOnce(testing::SaveArg<3>(&received));
    }
    pelto_bitmap_write_chunk(handle, 0, -1, 2147483647, nullptr);
    pelto_bitmap_write_chunk(handle, 1, 2, 3, localMonitor);
    pelto_bitmap_write_chunk(handle, 4, 5, 6, foreignMonitor.handle());

    ASSERT_NE(received, nullptr);
    // The flat call has already returned, so this also shows that the proxy keeps the foreign
    // monitor usable by itself.
    received->writeChunkHandled(true, 9);
    EXPECT_EQ(foreignMonitor.calls().size(), 1u) << "a foreign monitor arrives as its proxy";
    EXPECT_EQ(pelto::testing::referenceCount(localMonitor), 1) << "the argument handle is borrowed";
    pelto_write_chunk_monitor__remove_ref(localMonitor);
}

TEST_F(BitmapStub, PrepareForTransferGetsAnEqualValueAndBorrowsTheHandle) {
    const TransferInfo info = colourTransfer();
    pelto_transfer_info_t* const flatInfo = ConvertTransferInfo_TO_pelto_transfer_info_h(info);
    // Matches by value: the implementation is given a TransferInfo built from the handle, which
    // need only equal info.
    EXPECT_CALL(*bitmap, prepareForTransfer(info));
    pelto_bitmap_prepare_for_transfer(handle, flatInfo);
    EXPECT_EQ(pelto::testing::referenceCount(flatInfo), 1);
    pelto_transfer_info__remove_ref(flatInfo);
}

TEST_F(BitmapStub, CloseAndAbortReachTheImplementation) {
    testing::InSequence order;
    EXPECT_CALL(*bitmap, close());
    EXPECT_CALL(*bitmap, abort());
    pelto_bitmap_close(handle);
    pelto_bitmap_abort(handle);
}

// The flat functions let a C++ exception pass through, and what they set up for the call must be
// undone on the way out.
TEST_F(BitmapStub, AnExceptionFromTheImplementationReachesTheFlatCaller) {
    const pelto_test::ForeignWriteChunkMonitor foreignMonitor;
    EXPECT_CALL(*bitmap, writeChunk(_, _, _, _)).WillOnce(testing::Throw(std::runtime_error("board fault")));
    EXPECT_CALL(*bitmap, prepareForTransfer(_)).WillOnce(testing::Throw(std::runtime_error("board fault")));
    EXPECT_THROW(pelto_bitmap_write_chunk(handle, 1, 2, 3, foreignMonitor.handle()), std::runtime_error);
    // The content does not matter here, as the expectation accepts any info.
    pelto_transfer_info_t* const flatInfo = pelto_transfer_info__construct();
    EXPECT_THROW(pelto_bitmap_prepare_for_transfer(handle, flatInfo), std::runtime_error);
    pelto_transfer_info__remove_ref(flatInfo);
    EXPECT_EQ(pelto::testing::referenceCount(foreignMonitor.handle()), 1) << "the monitor's proxy is gone";
    // The same three owners as for any published mock, so neither throw left a further copy
    // behind.
    EXPECT_EQ(bitmap.use_count(), 3) << "the test, the registry and the holder";
}

}  // namespace
