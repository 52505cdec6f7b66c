// ISession in both directions: bitmaps from a BitmapInfo, subscription,
// unsubscription and close.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/session.h>

#include <memory>
#include <stdexcept>

#include "support/flat_objects.h"
#include "support/mocks.h"

namespace {

using namespace vrel::iface::pelto;
using pelto::testing::referenceCount;
using pelto::testing::startJournal;
using pelto::testing::stopJournal;
using pelto::testing::texts;
using pelto_test::ForeignSession;
using testing::_;
using testing::ElementsAre;
using testing::NiceMock;
using testing::Return;
using testing::StrictMock;

// The info that the createBitmap tests pass where they compare its content or need a plausible
// one: 64 pixels by 8 scanlines.
BitmapInfo smallBitmap() {
    BitmapInfo info;
    info.setCntPixelsPerScanline(64);
    info.setCntScanlines(8);
    return info;
}

// The foreign session has no bitmapToReturn set, so its create call gives null.
TEST(SessionProxy, CreateBitmapOfANullResultGivesAnEmptyPointer) {
    ForeignSession foreign;
    const auto proxy = Convertpelto_session_h_TO_SessionPtr(foreign.handle());
    const BitmapInfo info = smallBitmap();
    startJournal();
    EXPECT_EQ(proxy->createBitmap(info), nullptr);
    // The info is converted by the first three calls, passed on, copied by the callee, then given
    // back. The returned handle is released last even when null, and no add_ref on a bitmap
    // appears, since no proxy is made for null.
    EXPECT_THAT(texts(stopJournal()),
                ElementsAre("pelto_bitmap_info__add_ref(h)", "pelto_bitmap_info__copy(h)",
                            "pelto_bitmap_info__remove_ref(h)", "pelto_session_create_bitmap(h,h)",
                            "pelto_bitmap_info__copy(h)",  // the foreign session keeps a copy
                            "pelto_bitmap_info__remove_ref(h)", "pelto_bitmap__remove_ref(null)"));
    // Reads the foreign session's own copy, as the handle the proxy passed is already released.
    EXPECT_EQ(Convertpelto_bitmap_info_h_TO_BitmapInfo(foreign.lastInfo), info);
}

// The create call returns a reference that the caller owns. The proxy made from the handle takes
// its own, and the returned one must then be released or the bitmap would never be freed.
TEST(SessionProxy, CreateBitmapGivesAProxyOfAForeignBitmapAndGivesBackTheReturnedReference) {
    ForeignSession foreign;
    const pelto_test::ForeignBitmap foreignBitmap;
    foreign.bitmapToReturn = foreignBitmap.handle();
    const auto proxy = Convertpelto_session_h_TO_SessionPtr(foreign.handle());

    const auto bitmap = proxy->createBitmap(smallBitmap());
    ASSERT_NE(bitmap, nullptr);
    // Three references exist for a moment: the owner's, the returned one and the new proxy's.
    // Releasing the returned one leaves 2.
    EXPECT_EQ(referenceCount(foreignBitmap.handle()), 2) << "the owner's and the bitmap proxy's";
    bitmap->close();
    EXPECT_THAT(foreignBitmap.calls(), ElementsAre("close()"));
}

// A handle made from an object on this side is unwrapped to that object, so no proxy is put in
// front of it.
TEST(SessionProxy, CreateBitmapGivesALocalBitmapAsItself) {
    ForeignSession foreign;
    const auto bitmap = std::make_shared<NiceMock<pelto_test::MockBitmap>>();
    pelto_bitmap_t* const localBitmap = ConvertBitmapPtr_TO_pelto_bitmap_h(bitmap);
    foreign.bitmapToReturn = localBitmap;
    const auto proxy = Convertpelto_session_h_TO_SessionPtr(foreign.handle());

    EXPECT_EQ(proxy->createBitmap(smallBitmap()), bitmap);
    // Only the test's reference is left: the one returned by the create call was released, and a
    // local bitmap has no proxy to hold another.
    EXPECT_EQ(referenceCount(localBitmap), 1);
    pelto_bitmap__remove_ref(localBitmap);
}

TEST(SessionProxy, SubscribePassesAStubOrANullHandleAndGivesItBack) {
    const ForeignSession foreign;
    const auto proxy = Convertpelto_session_h_TO_SessionPtr(foreign.handle());
    const auto client = std::make_shared<NiceMock<pelto_test::MockTransferClient>>();
    proxy->subscribe(client);
    EXPECT_TRUE(foreign.lastClientWasLocal);
    // Only the test's own pointer remains, so the foreign session did not keep the stub alive
    // either.
    EXPECT_EQ(client.use_count(), 1) << "the client's stub was given back after the call";

    // Started after the first subscribe, so the journal covers the null case and the two plain
    // calls, while foreign.calls() below lists all four.
    startJournal();
    proxy->subscribe(nullptr);
    proxy->unsubscribe();
    proxy->close();
    EXPECT_THAT(texts(stopJournal()),
                ElementsAre("pelto_session_subscribe(h,null)", "pelto_transfer_client__remove_ref(null)",
                            "pelto_session_unsubscribe(h)", "pelto_session_close(h)"));
    EXPECT_THAT(foreign.calls(), ElementsAre("subscribe(h)", "subscribe(null)", "unsubscribe()", "close()"));
    // The foreign object's reference and the proxy's; the proxy gives its own back when destroyed,
    // not on close.
    EXPECT_EQ(referenceCount(foreign.handle()), 2) << "close gives nothing back";
}

// Publishes a strict mock session as a flat handle; TearDown releases the single reference that
// the conversion gave.
class SessionStub : public testing::Test {
protected:
    void TearDown() override { pelto_session__remove_ref(handle); }

    const std::shared_ptr<StrictMock<pelto_test::MockSession>> session =
        std::make_shared<StrictMock<pelto_test::MockSession>>();
    // Initialised from session, so it must stay declared after it.
    pelto_session_t* const handle = ConvertSessionPtr_TO_pelto_session_h(session);
};

TEST_F(SessionStub, CreateBitmapReturnsTheBitmapsHandleWithAReferenceForTheCaller) {
    const auto bitmap = std::make_shared<NiceMock<pelto_test::MockBitmap>>();
    const BitmapInfo info = smallBitmap();
    pelto_bitmap_info_t* const flatInfo = ConvertBitmapInfo_TO_pelto_bitmap_info_h(info);
    // The actions are used up in order: the first create call gets the bitmap, the second an empty
    // pointer, and a third would fail the test.
    EXPECT_CALL(*session, createBitmap(info)).WillOnce(Return(bitmap)).WillOnce(Return(nullptr));

    pelto_bitmap_t* const created = pelto_session_create_bitmap(handle, flatInfo);
    ASSERT_NE(created, nullptr);
    // The reference counted here belongs to the caller, which is why the test releases created at
    // the end.
    EXPECT_EQ(referenceCount(created), 1);
    // Converting the handle back gives the same object, so the stub published the mock itself.
    EXPECT_EQ(Convertpelto_bitmap_h_TO_BitmapPtr(created), bitmap);
    EXPECT_EQ(pelto_session_create_bitmap(handle, flatInfo), nullptr) << "an empty result is null";
    EXPECT_EQ(referenceCount(flatInfo), 1) << "the info handle is borrowed";
    pelto_bitmap__remove_ref(created);
    pelto_bitmap_info__remove_ref(flatInfo);
}

TEST_F(SessionStub, SubscribeDeliversTheClientOrAnEmptyPointer) {
    const pelto_test::ForeignTransferClient foreignClient;
    std::shared_ptr<ITransferClient> received;
    EXPECT_CALL(*session, subscribe(_)).WillOnce(testing::SaveArg<0>(&received));
    // gMock tries the newest expectation first. The null subscribe matches here, while the foreign
    // client does not and falls back to the wildcard above. In the other order the wildcard would
    // take both calls and exceed its count of one.
    EXPECT_CALL(*session, subscribe(std::shared_ptr<ITransferClient>()));
    EXPECT_CALL(*session, unsubscribe());
    EXPECT_CALL(*session, close());
    pelto_session_subscribe(handle, foreignClient.handle());
    pelto_session_subscribe(handle, nullptr);
    pelto_session_unsubscribe(handle);
    pelto_session_close(handle);

    ASSERT_NE(received, nullptr);
    // Called after subscribe has returned, to show that the saved pointer is a working proxy of
    // the foreign client.
    received->chunkWriteCompleted(5);
    EXPECT_THAT(foreignClient.calls(), ElementsAre("chunk_write_completed(5)"));
}

// A throw leaves no bitmap to hand out, so the caller has nothing to release but its own info
// handle, whose count must still be 1.
TEST_F(SessionStub, AnExceptionFromCreateBitmapReachesTheCallerAndLeaksNothing) {
    EXPECT_CALL(*session, createBitmap(_)).WillOnce(testing::Throw(std::runtime_error("no memory on board")));
    pelto_bitmap_info_t* const flatInfo = pelto_bitmap_info__construct();
    EXPECT_THROW(pelto_session_create_bitmap(handle, flatInfo), std::runtime_error);
    EXPECT_EQ(referenceCount(flatInfo), 1);
    pelto_bitmap_info__remove_ref(flatInfo);
}

}  // namespace
