// Diagnostics reports as the parts tell them.
#include "output.h"

#include <gtest/gtest.h>

namespace {

// The style is one variable for the whole process, so the test sets it for each pass and puts the
// default back at the end.
TEST(Output, AReportLineIsToldAsASentenceAndAnyOtherLineAsItIs) {
    struct Case {
        const char* line;
        const char* told;
        const char* toldWithSourcePositions;
    };
    // In the second row the message itself holds `[y] 1: `; the function part can't contain a
    // bracket, so the first tag ends it and the rest stays message. The third has an empty
    // message, hence two spaces before `(report 7)`. `chunk 3:` has no colon right before its
    // number, so that line is no report. The code of twenty nines overflows std::stoi, and the
    // line comes back unchanged.
    const Case cases[] = {
        {"platform/transport/src/rpc/connection.cpp:194: lost [PELTO.TRANSPORT] 11603: connection to unix:board lost: "
         "the peer hung up",
         "The transport reports: connection to unix:board lost: the peer hung up (report 11603).",
         "The transport reports: connection to unix:board lost: the peer hung up (report 11603, from lost() in "
         "platform/transport/src/rpc/connection.cpp:194)."},
        {"src/text/pelto_tostring.cpp:29: vrel::iface::pelto::FromString [PELTO] 11504: Value is not a "
         "TransferResult: x [y] 1: z",
         "The library reports: Value is not a TransferResult: x [y] 1: z (report 11504).",
         "The library reports: Value is not a TransferResult: x [y] 1: z (report 11504, from "
         "vrel::iface::pelto::FromString() in src/text/pelto_tostring.cpp:29)."},
        {"a.c:1: f [OTHER] 7: ", "OTHER reports:  (report 7).", "OTHER reports:  (report 7, from f() in a.c:1)."},
        {"FAILED: chunk 3: its monitor was told once", "FAILED: chunk 3: its monitor was told once",
         "FAILED: chunk 3: its monitor was told once"},
        {"a.c:1: f [TAG] 99999999999999999999: too large a code",
         "a.c:1: f [TAG] 99999999999999999999: too large a code",
         "a.c:1: f [TAG] 99999999999999999999: too large a code"},
        {"", "", ""},
    };
    for (const bool positions : {false, true}) {
        example::setReportStyle({positions, {}});
        for (const Case& c : cases) {
            EXPECT_EQ(example::asSentence(c.line), positions ? c.toldWithSourcePositions : c.told) << c.line;
        }
    }
    // Without this, a test that runs later in the same process would inherit source positions.
    example::setReportStyle({});
}

// The transport's C fields are told by the flags that set them, wherever
// they stand in the message, and only in a report.
TEST(Output, AReportNamesTheFlagsOfTheCommandLineForTheTransportsFields) {
    example::setReportStyle({false, {{"tls_trusted_ca", "--client-ca"}, {"tls_certificate", "--cert"}}});
    // tls_trusted_ca stands here twice: the search goes on after each replacement, so both are
    // told as --client-ca.
    EXPECT_EQ(example::asSentence("t.cpp:1: f [PELTO.TRANSPORT] 11601: tls_certificate: cannot read x; serving "
                                  "without tls_trusted_ca, or tls_trusted_ca wrong"),
              "The transport reports: --cert: cannot read x; serving without --client-ca, or --client-ca wrong "
              "(report 11601).");
    // The words apply only once a line has matched as a report, so the field name stays in this
    // one.
    EXPECT_EQ(example::asSentence("FAILED: tls_certificate"), "FAILED: tls_certificate");
    example::setReportStyle({});
}

}  // namespace
