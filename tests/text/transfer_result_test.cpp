// TransferResult: flat form, output, parsing with its diagnostics report, input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quar/sds_testing.h>
#include <vrel/iface/pelto/transfer_result.h>

#include <iomanip>
#include <sstream>
#include <string>

namespace {

using namespace vrel::iface::pelto;

// Gives the text that the output operator writes for a result, for the tests of names and of
// parsing. The tests cover the flat number, the printed name, FromString and the input operator in
// turn. Where parsing may report, startCapture comes before the parse and stopCapture after it
// returns the reports made between them, so a test can demand none or exactly one.
std::string printed(TransferResult result) {
    std::ostringstream out;
    out << result;
    return out.str();
}

TEST(TransferResultFlat, IsTheIdentityOnTheNumber) {
    // 7 and -1 have no enumerator and still come back unchanged: the conversion neither clamps nor
    // rejects.
    for (const int value : {0, 1, 7, -1}) {
        EXPECT_EQ(
            ConvertTransferResult_TO_pelto_transfer_result_t(Convertpelto_transfer_result_t_TO_TransferResult(value)),
            value);
    }
    // Looks at the number halfway, since a round trip alone would also pass if both directions
    // altered it in opposite ways.
    EXPECT_EQ(static_cast<int>(Convertpelto_transfer_result_t_TO_TransferResult(7)), 7);
}

TEST(TransferResultText, NamesRoundTripWithoutAReport) {
    quar::sds::testing::startCapture();
    for (const TransferResult result : {TRANSFERRESULT_OK, TRANSFERRESULT_FAILED_RESET_REQUIRED}) {
        EXPECT_EQ(FromString<TransferResult>(printed(result)), result);
    }
    EXPECT_EQ(printed(TRANSFERRESULT_FAILED_RESET_REQUIRED), "TRANSFERRESULT_FAILED_RESET_REQUIRED");
    EXPECT_TRUE(quar::sds::testing::stopCapture().empty());
}

TEST(TransferResultText, OtherValuesPrintAsUnknownAsOneString) {
    EXPECT_EQ(printed(static_cast<TransferResult>(2)), "unknown TransferResult");
    EXPECT_EQ(printed(static_cast<TransferResult>(-1)), "unknown TransferResult");
    std::ostringstream padded;
    // setw holds for the next output only, so a name written in pieces would be padded after its
    // first piece. The name has 17 characters, so three spaces follow it, and the bar gets none.
    padded << std::left << std::setw(20) << TRANSFERRESULT_OK << '|';
    EXPECT_EQ(padded.str(), "TRANSFERRESULT_OK   |");
}

TEST(TransferResultText, ATextThatNamesNoEnumeratorIsReportedOnceAndGivesOk) {
    // Matching is exact: case, surrounding spaces and the numeric form all count as no name. The
    // last text needs its length of 18, 17 characters and a NUL, because construction from a plain
    // C string would stop before the NUL and give the valid name.
    const std::string texts[] = {"",
                                 "transferresult_ok",
                                 "TRANSFERRESULT_FAILED_RESET_REQUIRED ",
                                 " TRANSFERRESULT_OK",
                                 "0",
                                 "unknown TransferResult",
                                 "%s%n%x",
                                 std::string("TRANSFERRESULT_OK\0", 18)};
    for (const std::string& text : texts) {
        // A new capture for each text keeps the count of one report per text.
        quar::sds::testing::startCapture();
        EXPECT_EQ(FromString<TransferResult>(text), TRANSFERRESULT_OK);
        const auto reports = quar::sds::testing::stopCapture();
        // ASSERT and not EXPECT, because front() on an empty list is undefined.
        ASSERT_EQ(reports.size(), 1u) << text;
        const auto& report = reports.front();
        EXPECT_EQ(report.severity, 1);
        EXPECT_EQ(report.code, 11504);
        // c_str() cuts the expected text at the first NUL, as %s does, so the last text is
        // reported as TRANSFERRESULT_OK.
        EXPECT_EQ(report.message, "Value is not a TransferResult: " + std::string(text.c_str()))
            << "the text is the argument of %s, never the format";
        EXPECT_EQ(report.function, "vrel::iface::pelto::FromString");
        EXPECT_EQ(report.tag, "PELTO");
        EXPECT_THAT(report.file, testing::EndsWith("pelto_tostring.cpp"));
        EXPECT_GT(report.line, 0);
    }
    EXPECT_EQ(quar::sds::testing::pendingReports(), 0);
}

TEST(TransferResultInput, ReadsTheWholeBufferWithoutConsumingIt) {
    std::istringstream stream("TRANSFERRESULT_FAILED_RESET_REQUIRED");
    // From position 5 the rest reads FERRESULT_FAILED_RESET_REQUIRED, which is no name, so success
    // shows that the whole buffer was parsed.
    stream.seekg(5);
    TransferResult result = TRANSFERRESULT_OK;
    stream >> result;
    EXPECT_EQ(result, TRANSFERRESULT_FAILED_RESET_REQUIRED);
    EXPECT_TRUE(stream.good());
    EXPECT_EQ(stream.tellg(), 5) << "the read position is left alone";

    // Reset first, so that the second read has to write the value again.
    result = TRANSFERRESULT_OK;
    stream >> result;
    EXPECT_EQ(result, TRANSFERRESULT_FAILED_RESET_REQUIRED) << "a second read gives the same";
}

TEST(TransferResultInput, ABadTextIsReportedAndSetsFailbit) {
    quar::sds::testing::startCapture();
    std::istringstream stream("TRANSFERRESULT_BAD");
    // Starts from the other enumerator, so that OK afterwards shows the failed read did assign.
    TransferResult result = TRANSFERRESULT_FAILED_RESET_REQUIRED;
    stream >> result;
    EXPECT_EQ(result, TRANSFERRESULT_OK);
    EXPECT_TRUE(stream.fail()) << "a failed parse is not reported as success";
    EXPECT_EQ(quar::sds::testing::stopCapture().size(), 1u);
}

}  // namespace
