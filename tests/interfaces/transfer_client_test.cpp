// ITransferClient in both directions: chunk completions, prepared bitmaps and
// transfer results.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/transfer_client.h>

#include <memory>

#include "support/flat_objects.h"
#include "support/mocks.h"

namespace {

using namespace vrel::iface::pelto;
using pelto::testing::startJournal;
using pelto::testing::stopJournal;
using pelto::testing::texts;
using pelto_test::ForeignTransferClient;
using testing::ElementsAre;
using testing::NiceMock;
using testing::StrictMock;

// Numbers must cross as they are, including a negative one and a result made by a cast; a bitmap
// crosses as a handle, shown as h.
TEST(TransferClientProxy, PassesValuesUnchangedAndBitmapsAsTheirHandles) {
    const ForeignTransferClient foreign;
    const auto proxy = Convertpelto_transfer_client_h_TO_TransferClientPtr(foreign.handle());
    const auto bitmap = std::make_shared<NiceMock<pelto_test::MockBitmap>>();

    proxy->chunkWriteCompleted(-3);
    proxy->bitmapPrepared(bitmap);
    proxy->transferCompleted(bitmap, TRANSFERRESULT_FAILED_RESET_REQUIRED);
    proxy->transferCompleted(bitmap, static_cast<TransferResult>(7));
    // The named result is recorded as its number, 1, and the cast 7 stays 7, so the proxy neither
    // maps nor limits the value.
    EXPECT_THAT(foreign.calls(), ElementsAre("chunk_write_completed(-3)", "bitmap_prepared(h)",
                                             "transfer_completed(h,1)", "transfer_completed(h,7)"));
    // Three calls each made a handle for this bitmap; one kept back would leave the count above 1.
    EXPECT_EQ(bitmap.use_count(), 1) << "each bitmap handle was given back after its call";
}

TEST(TransferClientProxy, EmptyBitmapIsANullHandleStillGivenBack) {
    const ForeignTransferClient foreign;
    const auto proxy = Convertpelto_transfer_client_h_TO_TransferClientPtr(foreign.handle());
    startJournal();
    proxy->bitmapPrepared(nullptr);
    proxy->transferCompleted(nullptr, TRANSFERRESULT_OK);
    // The journal leaves out the result number and shows only handles. Each call is followed by
    // its own remove_ref, although there is nothing to release.
    EXPECT_THAT(texts(stopJournal()),
                ElementsAre("pelto_transfer_client_bitmap_prepared(h,null)", "pelto_bitmap__remove_ref(null)",
                            "pelto_transfer_client_transfer_completed(h,null)", "pelto_bitmap__remove_ref(null)"));
}

// A proxy already stands for a flat handle, so passing it on must yield that handle and not a new
// stub wrapped round the proxy.
TEST(TransferClientProxy, ABitmapProxyTravelsAsItsOwnHandle) {
    const ForeignTransferClient foreign;
    const pelto_test::ForeignBitmap foreignBitmap;
    const auto client = Convertpelto_transfer_client_h_TO_TransferClientPtr(foreign.handle());
    client->bitmapPrepared(Convertpelto_bitmap_h_TO_BitmapPtr(foreignBitmap.handle()));
    // Only the addresses are compared. The temporary proxy is gone by now, but foreignBitmap still
    // owns the handle.
    EXPECT_EQ(foreign.lastBitmap, foreignBitmap.handle());
}

TEST(TransferClientStub, DeliversValuesAndBitmapsToTheImplementation) {
    const auto client = std::make_shared<StrictMock<pelto_test::MockTransferClient>>();
    pelto_transfer_client_t* const handle = ConvertTransferClientPtr_TO_pelto_transfer_client_h(client);
    const auto bitmap = std::make_shared<NiceMock<pelto_test::MockBitmap>>();
    pelto_bitmap_t* const localBitmap = ConvertBitmapPtr_TO_pelto_bitmap_h(bitmap);
    // The interface takes pointers to IBitmap, so the expectations are written with that type; it
    // shares ownership with bitmap and compares equal to it.
    const std::shared_ptr<IBitmap> asBitmap = bitmap;
    {
        testing::InSequence order;
        EXPECT_CALL(*client, chunkWriteCompleted(0));
        // The smallest 32-bit int, written as a difference because 2147483648 does not fit an int
        // and so cannot simply be negated.
        EXPECT_CALL(*client, chunkWriteCompleted(-2147483647 - 1));
        EXPECT_CALL(*client, bitmapPrepared(asBitmap));
        EXPECT_CALL(*client, bitmapPrepared(std::shared_ptr<IBitmap>()));
        EXPECT_CALL(*client, transferCompleted(asBitmap, TRANSFERRESULT_OK));
        // The flat layer passes the result as a plain integer; -4 must reach the implementation as
        // the same number in the enum type.
        EXPECT_CALL(*client, transferCompleted(std::shared_ptr<IBitmap>(), static_cast<TransferResult>(-4)));
    }
    pelto_transfer_client_chunk_write_completed(handle, 0);
    pelto_transfer_client_chunk_write_completed(handle, -2147483647 - 1);
    pelto_transfer_client_bitmap_prepared(handle, localBitmap);
    pelto_transfer_client_bitmap_prepared(handle, nullptr);
    // The raw 0 is what the expectation above names TRANSFERRESULT_OK.
    pelto_transfer_client_transfer_completed(handle, localBitmap, 0);
    pelto_transfer_client_transfer_completed(handle, nullptr, -4);

    // The handle was passed twice, and neither call may keep or drop a reference: the 1 left is
    // the test's own, released next.
    EXPECT_EQ(pelto::testing::referenceCount(localBitmap), 1) << "the bitmap argument is borrowed";
    pelto_bitmap__remove_ref(localBitmap);
    pelto_transfer_client__remove_ref(handle);
}

}  // namespace
