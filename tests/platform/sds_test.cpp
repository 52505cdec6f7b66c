// quar.sds: reports built by quar_sds_fatal and written or captured by quar_sds_log.
#include <gtest/gtest.h>
#include <quar/sds.h>
#include <quar/sds_testing.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using quar::sds::testing::pendingReports;
using quar::sds::testing::Report;

// Stops capturing however a test ends.
struct CaptureScope {
    CaptureScope() { quar::sds::testing::startCapture(); }
    // Also runs after a test has called stopCapture() itself, so a second stop in a row has to be
    // harmless.
    ~CaptureScope() { quar::sds::testing::stopCapture(); }
    CaptureScope(const CaptureScope&) = delete;
    CaptureScope& operator=(const CaptureScope&) = delete;
};

TEST(QuarSds, CaptureRecordsTheReportWithWhereItWasLogged) {
    const CaptureScope capture;
    // A baseline, since the checks compare differences and not absolute counts.
    const long pending = pendingReports();
    quar_sds_report_t report = quar_sds_fatal(3, 42, "value %d of %s", 7, "x");
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(pendingReports(), pending + 1);
    // Logging uses up the report: the pending count falls back to the baseline, and the test has
    // nothing to release afterwards.
    quar_sds_log("board.cpp", 12, "reset", "pelto", report);
    EXPECT_EQ(pendingReports(), pending);

    const std::vector<Report> reports = quar::sds::testing::stopCapture();
    // Must be an ASSERT, because reports[0] on an empty vector would be undefined behaviour.
    ASSERT_EQ(reports.size(), 1u);
    const Report& r = reports[0];
    EXPECT_EQ(r.severity, 3);
    EXPECT_EQ(r.code, 42);
    EXPECT_EQ(r.message, "value 7 of x");
    EXPECT_EQ(r.file, "board.cpp");
    EXPECT_EQ(r.line, 12);
    EXPECT_EQ(r.function, "reset");
    EXPECT_EQ(r.tag, "pelto");
}

TEST(QuarSds, MessagesOfAnyLengthAndArgumentsAreTakenLiterally) {
    const CaptureScope capture;
    const std::string longText(10000, 'q');
    const struct {
        std::string message, expected;
    } cases[] = {
        {"100%n done %s %d", "100%n done %s %d"},  // conversions inside an argument
        {longText, longText},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The message is an argument, not the format, so "%n" and "%d" inside it must come out
        // unchanged; formatting the result a second time would break this.
        quar_sds_log("f", 1, "g", "t", quar_sds_fatal(1, 2, "%s", c.message.c_str()));
    }
    // Here the conversions are in the format itself: "%d" takes 50 and "%%" gives a single percent
    // sign.
    quar_sds_log("f", 1, "g", "t", quar_sds_fatal(1, 2, "%s=%d%%", "ratio", 50));
    const std::vector<Report> reports = quar::sds::testing::stopCapture();
    ASSERT_EQ(reports.size(), 4u);
    // Relies on capture keeping the order of logging: indexes 0 to 2 match the cases, and 3 is the
    // ratio report.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(reports[i].message, cases[i].expected);
    EXPECT_EQ(reports[3].message, "ratio=50%");
}

TEST(QuarSds, NullReportIsIgnored) {
    const CaptureScope capture;
    const long pending = pendingReports();
    quar_sds_log("f", 1, "g", "t", nullptr);
    EXPECT_EQ(pendingReports(), pending);
    EXPECT_TRUE(quar::sds::testing::stopCapture().empty());
}

TEST(QuarSds, WritesOneLineToStderrWhenNotCapturing) {
    ::testing::internal::CaptureStderr();
    // Each line-break character becomes one space, so "\n" gives one and "\r\n" gives two, keeping
    // the report on one line. The severity, 2, is not printed.
    quar_sds_log("board.cpp", 12, "reset", "pelto",
                 quar_sds_fatal(2, 42, "first\nsecond%s", "\r\nthird"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "board.cpp:12: reset [pelto] 42: first second  third\n");
}

TEST(QuarSds, ReportsFromManyThreads) {
    const CaptureScope capture;
    const long pending = pendingReports();
    constexpr int kThreads = 4;
    constexpr int kReports = 100;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kReports; ++i) {
                quar_sds_log("f", i, "g", "t", quar_sds_fatal(1, t, "report %d", i));
            }
        });
    }
    // All threads must finish before capture stops, or late reports would be missing from the 4 *
    // 100 = 400 expected.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(quar::sds::testing::stopCapture().size(),
              static_cast<std::size_t>(kThreads * kReports));
    EXPECT_EQ(pendingReports(), pending);
}

}  // namespace
