// The job description: what a line means, and what a wrong line is told.
#include "job_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <quar/sds_testing.h>

#include <sstream>

namespace {

using example::Job;
using testing::HasSubstr;

// Checks the job reader through its text: good lines are compared field by field, wrong ones by
// the fault they produce. The helper feeds a string to readJob under the fixed name job.txt, which
// is why the expected faults start with it. The remaining tests cover the chunk arithmetic both
// clients rely on and the generated job, neither of which needs any text.
std::optional<Job> read(const std::string& text, std::string& error) {
    std::istringstream stream(text);
    return example::readJob(stream, "job.txt", error);
}

TEST(JobFile, ReadsEveryKindOfLineAndSkipsCommentsAndBlankLines) {
    std::string error;
    // The second bitmap is indented and gives expect before chunks, so leading blanks and the
    // order of the words are covered as well.
    const std::optional<Job> job = read(
        "# a comment\n"
        "\n"
        "bitmap 4960x192 chunks 3 past-end 1 expect TRANSFERRESULT_OK   # a trailing comment\n"
        "  bitmap 100x10 expect TRANSFERRESULT_FAILED_RESET_REQUIRED chunks 3\n"
        "bitmap 2480x128 chunks 2 abort-after 1\n",
        error);
    // Asserted, not expected, since the lines below dereference the job.
    ASSERT_TRUE(job) << error;
    ASSERT_EQ(job->bitmaps.size(), 3u);
    const job_bitmap& first = job->bitmaps[0];
    EXPECT_EQ(first.pixels_per_scanline, 4960);
    EXPECT_EQ(first.scanlines, 192);
    EXPECT_EQ(first.chunks, 3);
    EXPECT_EQ(first.chunks_past_end, 1);
    EXPECT_EQ(first.abort_after, 0);
    EXPECT_EQ(first.expected_result, 0);
    EXPECT_EQ(job->bitmaps[1].expected_result, 1);
    EXPECT_EQ(job->bitmaps[2].abort_after, 1);
    EXPECT_EQ(job->failingSizes(), (std::set<std::pair<int, int>>{{100, 10}}));
    // The first bitmap sends 3 chunks and 1 past the end, the second its 3 twice, the third 1
    // before its abort: 11 in all.
    EXPECT_EQ(job->chunksPerClient(), 4 + 2 * 3 + 1) << "the failing bitmap is sent twice";
}

TEST(JobFile, SaysWhereAndWhyALineIsWrong) {
    struct Case {
        const char* line;
        const char* error;
    };
    // Each line is read as the second of its job. The expected text need only occur within the
    // fault, so some cases leave out the place or the end of the sentence.
    const Case cases[] = {
        {"bitmp 10x10 chunks 1 expect TRANSFERRESULT_OK", "job.txt:2: a line starts with 'bitmap', not 'bitmp'"},
        {"bitmap", "job.txt:2: 'bitmap' needs a size"},
        {"bitmap 10 chunks 1 expect TRANSFERRESULT_OK", "'10' is not a size"},
        {"bitmap 0x10 chunks 1 expect TRANSFERRESULT_OK", "pixels per scanline '0': not a whole number from 1"},
        {"bitmap 10x-1 chunks 1 expect TRANSFERRESULT_OK", "scanlines '-1': not a whole number from 1"},
        {"bitmap 10x10 expect TRANSFERRESULT_OK", "'chunks' is missing"},
        {"bitmap 10x10 chunks 11 expect TRANSFERRESULT_OK", "chunks '11': not a whole number from 1 to 10"},
        {"bitmap 10x10 chunks 2 chunks 3 expect TRANSFERRESULT_OK", "'chunks' is given twice"},
        {"bitmap 10x10 chunks", "'chunks' needs a value"},
        {"bitmap 10x10 chunks 2 colour red", "unknown word 'colour'"},
        {"bitmap 10x10 chunks 2", "give one of 'expect <TransferResult>' and 'abort-after <chunks>'"},
        {"bitmap 10x10 chunks 2 expect TRANSFERRESULT_OK abort-after 1", "give one of"},
        {"bitmap 10x10 chunks 2 abort-after 2", "abort-after '2': not a whole number from 1 to 1"},
        {"bitmap 10x10 chunks 1 abort-after 1", "'abort-after' needs a bitmap of two chunks at least"},
        {"bitmap 10x10 chunks 2 past-end 1 abort-after 1", "'past-end' goes with 'expect'"},
        {"bitmap 4960x192 chunks 1 expect TRANSFERRESULT_OK", "job.txt:2: line 1 has a bitmap of this size already"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        EXPECT_FALSE(read(std::string("bitmap 4960x192 chunks 3 expect TRANSFERRESULT_OK\n") + c.line + "\n", error));
        EXPECT_THAT(error, HasSubstr(c.error));
    }
    std::string error;
    // A text without bitmaps has no line to blame, so its fault carries no line number.
    EXPECT_FALSE(read("# nothing but a comment\n", error));
    EXPECT_EQ(error, "job.txt: no bitmaps in the job");
}

TEST(JobFile, AResultThatIsNoTransferResultIsReportedByTheLibraryAndStopsTheJob) {
    // A name must match exactly: an unknown one, one in lower case, a number and one with a
    // trailing comma are all refused.
    for (const char* name : {"TRANSFERRESULT_FINE", "transferresult_ok", "0", "TRANSFERRESULT_OK,"}) {
        SCOPED_TRACE(name);
        std::string error;
        // Capture surrounds just the read, so the count below holds the reports of this name
        // alone.
        quar::sds::testing::startCapture();
        EXPECT_FALSE(read(std::string("bitmap 10x10 chunks 1 expect ") + name + "\n", error));
        const auto reports = quar::sds::testing::stopCapture();
        // Exactly one report, and asserted because the next line takes the first.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, std::string("Value is not a TransferResult: ") + name);
        EXPECT_THAT(error, HasSubstr(std::string("job.txt:1: '") + name + "' is not a TransferResult"));
    }
}

TEST(JobFile, ChunksShareTheScanlinesInOrderAndAChunkPastTheEndStartsAtTheEnd) {
    // Ten scanlines do not divide by 3: the starts are 0, 10/3 = 3 and 20/3 = 6, and the last
    // chunk takes the 4 left over.
    const job_bitmap bitmap{100, 10, 3, 1, 0, 0};
    EXPECT_EQ(job_chunk_first(&bitmap, 0), 0);
    EXPECT_EQ(job_chunk_first(&bitmap, 1), 3);
    EXPECT_EQ(job_chunk_first(&bitmap, 2), 6);
    EXPECT_EQ(job_chunk_scanlines(&bitmap, 2), 4);
    EXPECT_EQ(job_chunk_first(&bitmap, 3), 10);
    // Nothing is left at the end, so the chunk past it borrows the length of the first, 3.
    EXPECT_EQ(job_chunk_scanlines(&bitmap, 3), 3);
}

TEST(JobFile, TheGeneratedJobSendsEqualBitmapsThatAllSucceed) {
    const Job job = example::generatedJob(3, 5);
    ASSERT_EQ(job.bitmaps.size(), 3u);
    EXPECT_EQ(job.bitmaps[2].scanlines, 5 * 64);
    EXPECT_EQ(job.bitmaps[2].chunks, 5);
    EXPECT_TRUE(job.failingSizes().empty());
    // 3 bitmaps of 5 chunks, none sent twice.
    EXPECT_EQ(job.chunksPerClient(), 15);
}

}  // namespace
