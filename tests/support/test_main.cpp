// Test main: fails every test that leaves the flat layer's live objects, or its
// deferred-destroy queue, other than it found them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/testing.h>

namespace {

class LiveObjectCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { before_ = pelto::testing::liveCounts(); }

    // Runs before the result printer's OnTestEnd, so a failure here is
    // reported as a failure of the test itself.
    void OnTestEnd(const ::testing::TestInfo&) override {
        const std::size_t pending = pelto::testing::pendingDestroys();
        pelto::testing::setDeferredDestroy(false);
        if (pending != 0) {
            pelto::testing::runDeferredDestroys();
            ADD_FAILURE() << pending << " destroy callbacks were left queued";
        }
        const pelto::testing::LiveCounts after = pelto::testing::liveCounts();
        if (after != before_) {
            ADD_FAILURE() << "live flat objects changed: before {" << before_ << "}, after {" << after << "}";
        }
    }

    pelto::testing::LiveCounts before_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new LiveObjectCheck);
    return RUN_ALL_TESTS();
}
