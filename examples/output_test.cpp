// Diagnostics reports as the launcher passes them on.
#include "output.h"

#include <gtest/gtest.h>

namespace {

// Feeds single lines to asSentence and compares the whole result: a line that parses as a report
// becomes a sentence, and anything else must come back unchanged.
TEST(Output, AReportLineIsToldAsASentenceAndAnyOtherLineAsItIs) {
    struct Case {
        const char* line;
        const char* told;
    };
    // The second message contains "x [y] 1: z" itself; the function part can't hold a '[', so the
    // split stays at "[PELTO] 11504". An empty message still matches, which leaves two spaces
    // after "reports:". The 20-digit code fits the pattern but overflows std::stoi, so that line
    // is returned as it came.
    const Case cases[] = {
        {"platform/transport/src/connection.cpp:194: lost [PELTO.TRANSPORT] 11603: connection to unix:board lost: "
         "the peer hung up",
         "The transport reports: connection to unix:board lost: the peer hung up (report 11603, from lost() in "
         "platform/transport/src/connection.cpp:194)."},
        {"src/text/pelto_tostring.cpp:29: vrel::iface::pelto::FromString [PELTO] 11504: Value is not a "
         "TransferResult: x [y] 1: z",
         "The library reports: Value is not a TransferResult: x [y] 1: z (report 11504, from "
         "vrel::iface::pelto::FromString() in src/text/pelto_tostring.cpp:29)."},
        {"a.c:1: f [OTHER] 7: ", "OTHER reports:  (report 7, from f() in a.c:1)."},
        {"FAILED: chunk 3: its monitor was told once", "FAILED: chunk 3: its monitor was told once"},
        {"a.c:1: f [TAG] 99999999999999999999: too large a code",
         "a.c:1: f [TAG] 99999999999999999999: too large a code"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(example::asSentence(c.line), c.told) << c.line;
}

}  // namespace
