// pelto.common itself across two processes: flat calls from here on the objects
// of a peer written against the flat interface (peer.cpp's flat_board), and its
// calls back to recorders here. Both sides write what they sent or received as
// text (flat_text.h): booleans as their byte, strings as their bytes, values
// field by field with every presence flag, null handles and strings as null.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <pelto/transport.h>
#include <quar/sds_testing.h>

#include <climits>
#include <string>

#include "board.h"
#include "flat_text.h"
#include "recorder.h"
#include "transport_fixture.h"

namespace transport_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;

// A flat string the caller frees.
class Text {
public:
    // The text goes over as a C string, so it would end at the first zero byte; test strings
    // therefore have to be free of embedded zeros.
    explicit Text(const std::string& text) : string_(pelto_string__construct(text.c_str())) {}
    ~Text() { pelto_string__destruct(string_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    // Lets a temporary stand directly as a call's argument. The temporary lives to the end of the
    // full expression, so the string outlasts the call but not the statement.
    operator pelto__string_h() const { return string_; }

private:
    pelto__string_h string_;
};

// Owns one reference to a flat object and releases it on scope exit. It takes over the reference
// it is given without adding one, so a handle must go into one holder only.
template <class H>
class Held {
public:
    explicit Held(H* handle) : handle_(handle) {}
    ~Held() { lists::release(handle_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    operator H*() const { return handle_; }

private:
    H* handle_;
};

// Consumes the string: the bytes are copied out before it is destructed, and the caller must not
// use the handle again. Null becomes "(null)", so a missing string cannot pass for an empty one.
std::string takeString(pelto__string_h string) {
    std::string text = string != nullptr ? string : "(null)";
    pelto_string__destruct(string);
    return text;
}

using FlatAcrossProcesses = PeerFixture<kFlatPeer>;

// The two directions are checked through two journals. The peer's text comes back as the result of
// get_driver_version, while the callbacks are recorded in this process's FlatJournal.
TEST_F(FlatAcrossProcesses, EveryOperationCarriesItsArgumentsAndResultsExactly) {
    const Held<pelto_bitmap_info_t> fullInfo(sampleValue<pelto_bitmap_info_t>(1));
    const Held<pelto_bitmap_info_t> partialInfo(sampleValue<pelto_bitmap_info_t>(2, false));
    const Held<pelto_transfer_info_t> fullTransfer(sampleValue<pelto_transfer_info_t>(3));
    const Held<pelto_transfer_info_t> partialTransfer(sampleValue<pelto_transfer_info_t>(4, false));
    const Held<pelto_status_client_t> status(makeRecorder<pelto_status_client_t>());
    const Held<pelto_transfer_client_t> transferClient(makeRecorder<pelto_transfer_client_t>());
    const Held<pelto_write_chunk_monitor_t> monitor(makeRecorder<pelto_write_chunk_monitor_t>());
    // Drops whatever was recorded before this point, so that the last comparison sees only the
    // callbacks caused by the calls below.
    FlatJournal::instance().take();

    // Both start at 41, and the peer's text shows &41 for both, so the initial value travels with
    // the call. Afterwards the first holds 1123 and the second still 41.
    pelto__int_t written = 41;
    pelto__int_t untouched = 41;
    const Held<pelto_session_t> session(
        pelto_transfer_open_session(flatTransfer, Text(allBytes()), Text(""), 123, &written));
    // The null name must arrive as null, where the empty string of the call before arrives as "".
    const Held<pelto_session_t> other(pelto_transfer_open_session(flatTransfer, nullptr, Text("x"), 7, &untouched));
    pelto_transfer_add_status_listener(flatTransfer, Text("name"), status);
    pelto_transfer_add_status_listener(flatTransfer, nullptr, nullptr);
    pelto_transfer_remove_status_listener(flatTransfer, status);
    pelto_transfer_initialize_after_low_power(flatTransfer);
    pelto_transfer_reset_board(flatTransfer);
    EXPECT_EQ(takeString(pelto_transfer_get_firmware_version(flatTransfer)), allBytes());

    const Held<pelto_bitmap_t> bitmap(pelto_session_create_bitmap(session, fullInfo));
    const Held<pelto_bitmap_t> partialBitmap(pelto_session_create_bitmap(session, partialInfo));
    pelto_session_subscribe(session, transferClient);
    pelto_session_subscribe(session, nullptr);
    pelto_session_unsubscribe(session);
    // The text does not say which object a call was made on, so only order tells this close(), on
    // a session, from the later one on the bitmap.
    pelto_session_close(other);

    // The flag is deliberately wider than a byte: the peer reads 0x1a5 as the int 421, but the
    // boolean in write_chunk_handled is one byte, 421 - 256 = 165. The two extremes come back in
    // callbacks as well, INT_MAX in write_chunk_handled and INT_MIN in chunk_write_completed.
    pelto_bitmap_write_chunk(bitmap, 0x1a5, INT_MAX, INT_MIN, monitor);
    // Without a monitor there is nothing to call back, hence the single write_chunk_handled line
    // expected at the end.
    pelto_bitmap_write_chunk(bitmap, 0, 0, 0, nullptr);
    pelto_bitmap_prepare_for_transfer(bitmap, fullTransfer);
    pelto_bitmap_prepare_for_transfer(bitmap, partialTransfer);
    pelto_bitmap_close(bitmap);
    pelto_bitmap_abort(partialBitmap);

    EXPECT_EQ(written, 1123);
    EXPECT_EQ(untouched, 41);
    EXPECT_NE(session, nullptr);
    EXPECT_NE(partialBitmap, nullptr);
    // The peer lists the calls in the order made, this one last, so a call added above needs its
    // line at the same place here. The expected values are rendered from the local objects at this
    // point, which must not have changed since they were sent.
    EXPECT_EQ(takeString(pelto_transfer_get_driver_version(flatTransfer)),
              "open_session(" + hexOf(allBytes().c_str()) +
                  ",\"\",123,&41)\n"
                  "open_session(null,\"78\",7,&41)\n"
                  "add_status_listener(\"6e616d65\",h)\n"
                  "add_status_listener(null,null)\n"
                  "remove_status_listener(h)\n"
                  "initialize_after_low_power()\n"
                  "reset_board()\n"
                  "get_firmware_version()\n"
                  "create_bitmap(" +
                  valueText<pelto_bitmap_info_t>(fullInfo) +
                  ")\n"
                  "create_bitmap(" +
                  valueText<pelto_bitmap_info_t>(partialInfo) +
                  ")\n"
                  "subscribe(h)\n"
                  "subscribe(null)\n"
                  "unsubscribe()\n"
                  "close()\n"
                  "write_chunk(421,2147483647,-2147483648,h)\n"
                  "write_chunk(0,0,0,null)\n"
                  "prepare_for_transfer(" +
                  valueText<pelto_transfer_info_t>(fullTransfer) +
                  ")\n"
                  "prepare_for_transfer(" +
                  valueText<pelto_transfer_info_t>(partialTransfer) +
                  ")\n"
                  "close()\n"
                  "abort()\n"
                  "get_driver_version()\n");
    // Nothing waits here: the comparison relies on every callback having been recorded by the time
    // get_driver_version returned.
    EXPECT_EQ(FlatJournal::instance().take(),
              "connected()\n"
              "disconnected()\n"
              "chunk_write_completed(-2147483648)\n"
              "bitmap_prepared(h)\n"
              "transfer_completed(h,r12345)\n"
              "transfer_completed(null,r-1)\n"
              "write_chunk_handled(b165,2147483647)\n");
}

// A value too large for one message is refused here, before it is built, with
// one report; the connection stays and the next call goes through. A curve
// that reports a negative length arrives empty.
TEST_F(FlatAcrossProcesses, ArgumentsTooLargeToSendFailThatCallOnly) {
    // Builds a bitmap info from the inside out around a curve that claims the given length. The
    // inner holders release their references on return, so the setters must have kept what they
    // need. The caller owns the returned reference.
    const auto infoWith = [](pelto__int_t reportedLength) {
        const Held<pelto_curve_t> curve(pelto::testing::makeCurveReportingLength(reportedLength));
        const Held<pelto_cmyk_curves_t> curves(pelto_cmyk_curves__construct());
        pelto_cmyk_curves_set_k(curves, curve);
        const Held<pelto_calibration_info_t> calibration(pelto_calibration_info__construct());
        pelto_calibration_info_set_job_curves(calibration, curves);
        pelto_bitmap_info_t* const info = pelto_bitmap_info__construct();
        pelto_bitmap_info_set_calibration_info(info, calibration);
        return info;
    };
    // Still below INT_MAX, so the length stays positive and is refused for its size; the negative
    // case is separate.
    const Held<pelto_bitmap_info_t> huge(infoWith(2000000000));
    const Held<pelto_bitmap_info_t> negative(infoWith(-5));
    pelto__int_t out = 0;
    const Held<pelto_session_t> session(pelto_transfer_open_session(flatTransfer, nullptr, nullptr, 1, &out));
    // Read only to empty the peer's journal; otherwise the open_session line would head the text
    // compared at the end.
    takeString(pelto_transfer_get_driver_version(flatTransfer));

    // The capture spans the oversized call alone, so the one report can only come from it.
    quar::sds::testing::startCapture();
    EXPECT_EQ(pelto_session_create_bitmap(session, huge), nullptr);
    EXPECT_THAT(quar::sds::testing::stopCapture(),
                ElementsAre(Field(&quar::sds::testing::Report::message, HasSubstr("too large"))));
    EXPECT_EQ(pelto_transport_client_is_connected(client), 1);
    const Held<pelto_bitmap_t> bitmap(pelto_session_create_bitmap(session, negative));
    EXPECT_NE(bitmap, nullptr);
    // Never sent: it only supplies the expected text. A curve reporting -5 has to read at the peer
    // just like one reporting 0.
    const Held<pelto_bitmap_info_t> empty(infoWith(0));
    // One create_bitmap line for two attempts shows that the refused call never reached the peer.
    EXPECT_EQ(takeString(pelto_transfer_get_driver_version(flatTransfer)),
              "create_bitmap(" + valueText<pelto_bitmap_info_t>(empty) + ")\nget_driver_version()\n");
}

}  // namespace
}  // namespace transport_test
