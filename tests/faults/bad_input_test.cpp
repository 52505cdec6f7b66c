// Bad input at the edges: strings with NUL bytes, printf conversions, invalid
// UTF-8 and 64 MiB, through a value and through proxies and stubs of ITransfer;
// curves of length 0 and 1,000,000; flat curves that misreport their length.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/curve.h>
#include <vrel/iface/pelto/transfer.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/flat_objects.h"
#include "support/mocks.h"

namespace {

using namespace vrel::iface::pelto;
using pelto::testing::HandleType;
using testing::_;
using testing::Return;

struct Text {
    const char* what;
    std::string text;

    // What crosses the flat boundary: the bytes up to the first NUL.
    std::string crossed() const { return text.substr(0, text.find('\0')); }
};

std::vector<Text> badTexts() {
    return {
        {"NUL inside", std::string("before\0after", 12)},
        {"NUL first", std::string("\0hidden", 7)},
        {"printf conversions", "%s%n%x%%%"},
        {"invalid UTF-8", "\xc0\xaf \xed\xa0\x80 \xff\xfe \x80 \xf4\x90\x80\x80"},
    };
}

// 64 MiB of 'x', with a '%' every 4 KiB.
std::string text64MiB() {
    std::string text(std::size_t{64} << 20, 'x');
    for (std::size_t i = 0; i < text.size(); i += 4096) text[i] = '%';
    return text;
}

// Compares without printing 64 MiB on a mismatch.
testing::AssertionResult sameText(const std::string& actual, const std::string& expected) {
    if (actual == expected) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "a text of " << actual.size() << " bytes where " << expected.size()
                                       << " were expected, starting \"" << actual.substr(0, 40) << "\"";
}

long liveStrings() { return pelto::testing::liveCounts()[HandleType::string]; }

TEST(BadText, CrossesAValueAsTheBytesUpToTheFirstNul) {
    for (const Text& t : badTexts()) {
        SCOPED_TRACE(t.what);
        CalibrationInfo info;
        info.setTextCmset(t.text);
        EXPECT_TRUE(sameText(info.getTextCmset(), t.crossed()));
        const CalibrationInfo copy = info;
        EXPECT_TRUE(copy == info);
        pelto_calibration_info_t* const flat = ConvertCalibrationInfo_TO_pelto_calibration_info_h(info);
        EXPECT_TRUE(Convertpelto_calibration_info_h_TO_CalibrationInfo(flat) == info);
        pelto_calibration_info__remove_ref(flat);
        const std::string text = info.toString();
        EXPECT_EQ(text.find("; text_cmset=" + t.crossed() + "; text_halftone="), std::string("CalibrationInfo").size());
        EXPECT_EQ(liveStrings(), 0);
    }
}

// Only the two paths a large string must take, with as few copies as they
// allow: the sanitizer builds check every byte of every copy. The foreign
// transfer compares the name where it arrives.
TEST(BadText, A64MiBStringCrossesAValueAndAProxy) {
    static std::string large;
    static bool nameArrived;
    large = text64MiB();
    nameArrived = false;
    {
        CalibrationInfo info;
        info.setNonTextHalftone(large);
        EXPECT_TRUE(sameText(info.getNonTextHalftone(), large));
    }
    pelto_transfer_callbacks_t callbacks{};
    callbacks.add_status_listener = [](pelto_transfer_t*, pelto__string_h name, pelto_status_client_t*) {
        nameArrived = std::strlen(name) == large.size() && std::memcmp(name, large.data(), large.size()) == 0;
    };
    pelto_transfer_t* const server = pelto_transfer__construct(callbacks, nullptr, pelto_test::kForeignTag, nullptr);
    ITransfer::Connect()->addStatusListener(large, nullptr);
    EXPECT_TRUE(nameArrived);
    pelto_transfer__remove_ref(server);
    large = std::string();
    EXPECT_EQ(liveStrings(), 0);
}

TEST(BadText, CrossesAProxyToAForeignTransferAndComesBack) {
    pelto_test::ForeignTransfer server;
    const auto transfer = ITransfer::Connect();
    for (const Text& t : badTexts()) {
        SCOPED_TRACE(t.what);
        server.firmwareVersion = t.text;  // the foreign server's own string stops at the NUL
        int out = 0;
        EXPECT_EQ(transfer->openSession(t.text, t.text, 0, out), nullptr);
        transfer->addStatusListener(t.text, nullptr);
        EXPECT_TRUE(sameText(transfer->getFirmwareVersion(), t.crossed()));
        const std::vector<std::string> calls = server.calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_TRUE(sameText(calls[calls.size() - 3], "open_session(" + t.crossed() + "," + t.crossed() + ",0)"));
        EXPECT_TRUE(sameText(calls[calls.size() - 2], "add_status_listener(" + t.crossed() + ",null)"));
        EXPECT_EQ(liveStrings(), 0);
    }
}

TEST(BadText, ReachesARegisteredServerAndItsResultsComeBack) {
    using Server = pelto_test::MockTransfer;
    const auto server = std::make_shared<testing::StrictMock<Server>>();
    Server::registerServer(server);
    const auto transfer = ITransfer::Connect();
    for (const Text& t : badTexts()) {
        SCOPED_TRACE(t.what);
        std::string first, second, name;
        EXPECT_CALL(*server, openSession(_, _, 0, _))
            .WillOnce([&](const std::string& a, const std::string& b, int, int&) {
                first = a;
                second = b;
                return nullptr;
            });
        EXPECT_CALL(*server, addStatusListener(_, _)).WillOnce(testing::SaveArg<0>(&name));
        EXPECT_CALL(*server, getDriverVersion()).WillOnce(Return(t.text));
        int out = 0;
        transfer->openSession(t.text, t.text, 0, out);
        transfer->addStatusListener(t.text, nullptr);
        EXPECT_TRUE(sameText(first, t.crossed()));
        EXPECT_TRUE(sameText(second, t.crossed()));
        EXPECT_TRUE(sameText(name, t.crossed()));
        EXPECT_TRUE(sameText(transfer->getDriverVersion(), t.crossed()));
        testing::Mock::VerifyAndClearExpectations(server.get());
        EXPECT_EQ(liveStrings(), 0);
    }
    Server::unregisterServer();
}

TEST(BadCurve, EmptyAndMillionEntryCurvesCrossCmykCurves) {
    Curve million(1'000'000);
    for (std::size_t i = 0; i < million.size(); ++i) million[i] = static_cast<int>(i * 7919 % 65536) - 32768;
    for (const Curve& curve : {Curve{}, million}) {
        SCOPED_TRACE(curve.size());
        CmykCurves curves;
        curves.setC(curve);
        curves.setK(Curve{1});
        EXPECT_TRUE(curves.getC() == curve);
        const CmykCurves copy = curves;
        EXPECT_TRUE(copy == curves);
        EXPECT_FALSE(copy < curves);
        pelto_cmyk_curves_t* const flat = ConvertCmykCurves_TO_pelto_cmyk_curves_h(curves);
        EXPECT_TRUE(Convertpelto_cmyk_curves_h_TO_CmykCurves(flat) == curves);
        pelto_cmyk_curves__remove_ref(flat);
        const std::string text = curves.toString();
        EXPECT_EQ(text.rfind("; k=[1]"), text.size() - 7);
    }
    EXPECT_EQ(pelto::testing::liveCounts()[HandleType::curve], 0);
}

// A flat layer that reports a negative length for a curve nested in a value:
// the curve reads as empty wherever the value goes.
TEST(BadCurve, NestedCurveReportingANegativeLengthReadsAsEmpty) {
    for (const pelto__int_t reported : {-1, -1'000'000, INT_MIN}) {
        SCOPED_TRACE(reported);
        pelto_curve_t* const misreporting = pelto::testing::makeCurveReportingLength(reported);
        pelto_cmyk_curves_t* const flat = pelto_cmyk_curves__construct();
        pelto_cmyk_curves_set_m(flat, misreporting);
        pelto_curve__remove_ref(misreporting);

        const CmykCurves curves = Convertpelto_cmyk_curves_h_TO_CmykCurves(flat);
        EXPECT_TRUE(curves.getM().empty());
        EXPECT_EQ(curves.toString(), "CmykCurves; c=[]; m=[]; y=[]; k=[]");
        EXPECT_TRUE(curves == CmykCurves()) << "the flat layer compares entries";

        CalibrationInfo info;
        info.setJobCurves(curves);
        EXPECT_TRUE(info.getJobCurves().getM().empty());
        EXPECT_NE(info.toString().find("job_curves=CmykCurves; c=[]; m=[]"), std::string::npos);
        pelto_cmyk_curves__remove_ref(flat);
    }
    EXPECT_EQ(pelto::testing::liveCounts()[HandleType::curve], 0);
}

}  // namespace
