// ToString: the one-line text of primitives, strings, interface pointers,
// values and TransferResult.
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/pelto_tostring.h>

#include <memory>
#include <sstream>
#include <string>

#include "support/mocks.h"

namespace {

using namespace vrel::iface::pelto;

// Writes a value to a fresh ostringstream with default flags and returns the text, which the tests
// below use as the expected result of ToString. Where the text is fixed they compare with a
// literal instead; where it depends on an address or on a type's own operator, they compare with
// this helper. Those latter checks prove that the two agree, not what the format is.
template <class T>
std::string streamed(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(ToString, PrimitivesAndStringsAsADefaultStreamWritesThem) {
    EXPECT_EQ(ToString<int>(-7), "-7");
    EXPECT_EQ(ToString<int>(0), "0");
    // Default precision is six significant digits, and an exponent of 6 is no longer below it, so
    // 1234567 is rounded and written in scientific form.
    EXPECT_EQ(ToString<double>(1234567.0), "1.23457e+06");
    EXPECT_EQ(ToString<double>(0.1), "0.1");
    EXPECT_EQ(ToString<double>(100.0), "100");
    // Streams write bool as a number unless boolalpha is set.
    EXPECT_EQ(ToString<bool>(true), "1");
    EXPECT_EQ(ToString<bool>(false), "0");
    EXPECT_EQ(ToString<std::string>(""), "");
    // Quotes and separators pass through with no escaping and no added quotes.
    EXPECT_EQ(ToString<std::string>("say \"hi\"; x='y'"), "say \"hi\"; x='y'");
}

TEST(ToString, InterfacePointersPrintTheAddressTheyHold) {
    const auto bitmap = std::make_shared<testing::NiceMock<pelto_test::MockBitmap>>();
    const std::shared_ptr<IBitmap> asBitmap = bitmap;
    const std::shared_ptr<IBitmap> empty;
    EXPECT_EQ(ToString(asBitmap), streamed(static_cast<const void*>(asBitmap.get())));
    // A copy of the shared_ptr gives the same text, so the address held counts and not the pointer
    // object.
    EXPECT_EQ(ToString(asBitmap), ToString(std::shared_ptr<IBitmap>(asBitmap)));
    // How a null pointer prints is up to the standard library, so the expected text is computed
    // and not spelled out.
    EXPECT_EQ(ToString(empty), streamed(static_cast<const void*>(nullptr)));

    const auto session = std::make_shared<testing::NiceMock<pelto_test::MockSession>>();
    const auto client = std::make_shared<testing::NiceMock<pelto_test::MockTransferClient>>();
    const auto status = std::make_shared<testing::NiceMock<pelto_test::MockStatusClient>>();
    const auto monitor = std::make_shared<testing::NiceMock<pelto_test::MockWriteChunkMonitor>>();
    const auto transfer = std::make_shared<testing::NiceMock<pelto_test::MockTransfer>>();
    // The cast to the interface comes first because the interface part of a mock may lie at
    // another address than the mock itself.
    EXPECT_EQ(ToString(std::shared_ptr<ISession>(session)), streamed(static_cast<ISession*>(session.get())));
    EXPECT_EQ(ToString(std::shared_ptr<ITransferClient>(client)),
              streamed(static_cast<ITransferClient*>(client.get())));
    EXPECT_EQ(ToString(std::shared_ptr<IStatusClient>(status)), streamed(static_cast<IStatusClient*>(status.get())));
    EXPECT_EQ(ToString(std::shared_ptr<IWriteChunkMonitor>(monitor)),
              streamed(static_cast<IWriteChunkMonitor*>(monitor.get())));
    EXPECT_EQ(ToString(std::shared_ptr<ITransfer>(transfer)), streamed(static_cast<ITransfer*>(transfer.get())));
}

TEST(ToString, TransferResultByName) {
    EXPECT_EQ(ToString(TRANSFERRESULT_OK), "TRANSFERRESULT_OK");
    EXPECT_EQ(ToString(static_cast<TransferResult>(1)), "TRANSFERRESULT_FAILED_RESET_REQUIRED");
    // 5 has no enumerator, so the fixed text appears without the number.
    EXPECT_EQ(ToString(static_cast<TransferResult>(5)), "unknown TransferResult");
}

TEST(ToString, ValuesGiveTheTextOfTheirOutputOperator) {
    Coordinates window;
    window.setLeft(-1);
    InkLimitInfo limits;
    limits.setInkLimitText(9);
    CmykCurves curves;
    curves.setY(Curve{3, 2, 1});
    CalibrationInfo calibration;
    // Optional fields are set here and below, so nested values are part of the compared text.
    calibration.setJobCurves(curves);
    BitmapInfo bitmap;
    bitmap.setCalibrationInfo(calibration);
    bitmap.setInkLimitInfo(limits);
    TransferInfo transfer;
    transfer.setClippingWindow(window);

    EXPECT_EQ(ToString(window), streamed(window));
    EXPECT_EQ(ToString(limits), streamed(limits));
    EXPECT_EQ(ToString(curves), streamed(curves));
    // The one literal among the values: brackets around the points, with a comma and a space
    // between them.
    EXPECT_EQ(ToString(Curve{-5, 0}), "[-5, 0]");
    EXPECT_EQ(ToString(calibration), streamed(calibration));
    EXPECT_EQ(ToString(bitmap), streamed(bitmap));
    EXPECT_EQ(ToString(transfer), streamed(transfer));
    EXPECT_EQ(ToString(transfer), transfer.toString());
}

}  // namespace
