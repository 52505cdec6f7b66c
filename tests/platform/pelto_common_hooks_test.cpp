// The call journal, failure injection, live-count printing and contract checks of
// the in-process pelto.common.
#include <gtest/gtest.h>
#include <pelto/common.h>
#include <pelto/testing.h>

#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using pelto::testing::HandleType;
using pelto::testing::JournalEntry;
using pelto::testing::liveCounts;

// Stops the journal and disarms failures however a test ends.
struct HookScope {
    HookScope() = default;
    // A copy would stop the journal and disarm the failures as soon as the first of the two
    // objects ended, while the test was still running.
    HookScope(const HookScope&) = delete;
    HookScope& operator=(const HookScope&) = delete;
    // Runs on an early return from a failed ASSERT too. The journal and the armed failures are
    // shared by the whole process, so what one test left on would spill into the next.
    ~HookScope() {
        pelto::testing::stopJournal();
        pelto::testing::clearFailures();
    }
};

// ---- journal ---------------------------------------------------------------------

TEST(Journal, RecordsEveryFlatCallWithTheNullnessOfItsHandleAndStringArguments) {
    const HookScope hooks;
    // These objects are built before the journal starts, so that their construct calls do not
    // appear in the expected list.
    pelto_calibration_info_t* const info = pelto_calibration_info__construct();
    pelto_coordinates_t* const coordinates = pelto_coordinates__construct();
    pelto_bitmap_t* const bitmap = pelto_bitmap__construct({}, nullptr, 0, nullptr);
    pelto__string_h const text = pelto_string__construct("t");
    pelto__int_t out = 0;
    pelto__string_h got = nullptr;

    pelto::testing::startJournal();
    pelto_string__destruct(pelto_string__construct("x"));
    // Constructing from null still gives a real handle, so the construct is recorded with null but
    // the destruct with h.
    pelto_string__destruct(pelto_string__construct(nullptr));
    pelto_calibration_info_set_text_cmset(info, text);
    pelto_calibration_info_set_text_cmset(info, nullptr);
    pelto_calibration_info_get_text_cmset(info, &got);  // its new string is no flat call
    pelto_coordinates_get_left(coordinates, &out);      // out-parameters are not handles
    pelto_coordinates_set_left(coordinates, 3);
    pelto_coordinates__equals(coordinates, coordinates);
    // The three integers leave no trace in the entry, which reads (h,null).
    pelto_bitmap_write_chunk(bitmap, 1, 2, 3, nullptr);
    // A service operation on a null handle is recorded and then does nothing, unlike the value
    // functions, which abort on null as the ContractViolation tests show.
    pelto_transfer_add_status_listener(nullptr, text, nullptr);
    pelto_transfer__remove_ref(pelto_transfer__connect());  // its helpers are not recorded
    pelto_curve__remove_ref(nullptr);
    // None of the four construct arguments is a handle or a string, so the entry has empty
    // brackets even though two of them are null.
    pelto_session__remove_ref(pelto_session__construct({}, nullptr, 0, nullptr));
    const std::vector<JournalEntry> entries = pelto::testing::stopJournal();

    EXPECT_EQ(pelto::testing::texts(entries), (std::vector<std::string>{
                                                  "pelto_string__construct(h)",
                                                  "pelto_string__destruct(h)",
                                                  "pelto_string__construct(null)",
                                                  "pelto_string__destruct(h)",
                                                  "pelto_calibration_info_set_text_cmset(h,h)",
                                                  "pelto_calibration_info_set_text_cmset(h,null)",
                                                  "pelto_calibration_info_get_text_cmset(h)",
                                                  "pelto_coordinates_get_left(h)",
                                                  "pelto_coordinates_set_left(h)",
                                                  "pelto_coordinates__equals(h,h)",
                                                  "pelto_bitmap_write_chunk(h,null)",
                                                  "pelto_transfer_add_status_listener(null,h,null)",
                                                  "pelto_transfer__connect()",
                                                  "pelto_transfer__remove_ref(h)",
                                                  "pelto_curve__remove_ref(null)",
                                                  "pelto_session__construct()",
                                                  "pelto_session__remove_ref(h)",
                                              }));
    ASSERT_FALSE(entries.empty());
    // The flags of an entry mark nullness: true stands for a null argument. Entry 2, counted from
    // 0, is the construct call with nullptr.
    EXPECT_EQ(entries[2], (JournalEntry{"pelto_string__construct", {true}}));
    // Entry 12 is the connect call. functionNames drops the arguments and keeps the order.
    EXPECT_EQ(pelto::testing::functionNames({entries[0], entries[12]}),
              (std::vector<std::string>{"pelto_string__construct", "pelto_transfer__connect"}));

    // The getter made got as a new string for the caller, so it is freed apart from text.
    pelto_string__destruct(got);
    pelto_string__destruct(text);
    pelto_bitmap__remove_ref(bitmap);
    pelto_coordinates__remove_ref(coordinates);
    pelto_calibration_info__remove_ref(info);
}

TEST(Journal, StartClearsAndStopSwitchesOff) {
    const HookScope hooks;
    pelto::testing::startJournal();
    pelto_curve__remove_ref(nullptr);
    pelto::testing::startJournal();  // clears what was recorded
    pelto_session__remove_ref(nullptr);
    EXPECT_EQ(pelto::testing::texts(pelto::testing::stopJournal()),
              (std::vector<std::string>{"pelto_session__remove_ref(null)"}));

    // Made while the journal is off. The start that follows begins with an empty list in any case,
    // so nothing of this call may show up.
    pelto_session__remove_ref(nullptr);
    pelto::testing::startJournal();
    EXPECT_TRUE(pelto::testing::stopJournal().empty());
}

TEST(Journal, RecordsCallsFromEveryThread) {
    const HookScope hooks;
    constexpr int kThreads = 4;
    constexpr int kCalls = 250;
    pelto::testing::startJournal();
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kCalls; ++i) pelto_bitmap_info__remove_ref(nullptr);
        });
    }
    for (auto& thread : threads) thread.join();
    const std::vector<JournalEntry> entries = pelto::testing::stopJournal();
    EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * kCalls));
    for (const JournalEntry& entry : entries) {
        EXPECT_EQ(entry.text(), "pelto_bitmap_info__remove_ref(null)");
    }
}

TEST(Journal, EntryText) {
    EXPECT_EQ((JournalEntry{"f", {}}).text(), "f()");
    // The false, true, false flags become h, null, h: the text tells whether a handle was null,
    // not which handle it was.
    EXPECT_EQ((JournalEntry{"g", {false, true, false}}).text(), "g(h,null,h)");
}

// ---- failure injection ------------------------------------------------------------

TEST(FailureInjection, FailsTheNextCallOnceBeforeItDoesAnything) {
    const HookScope hooks;
    pelto_curve_t* const curve = pelto_curve__construct(2);
    pelto::testing::startJournal();
    // Armed by function name, so the get call in between neither fails nor uses up the failure.
    pelto::testing::failNextCall("pelto_curve_set");
    pelto_curve_get(curve, 0);  // another function is not affected
    EXPECT_THROW(pelto_curve_set(curve, 0, 5), std::bad_alloc);
    // The failing set threw before it stored its 5, so the new curve still reads 0 at this index.
    EXPECT_EQ(pelto_curve_get(curve, 0), 0);
    pelto_curve_set(curve, 0, 5);  // disarmed
    EXPECT_EQ(pelto_curve_get(curve, 0), 5);
    // The call that threw is in the journal as well: two set entries appear although just one of
    // them took effect.
    EXPECT_EQ(pelto::testing::functionNames(pelto::testing::stopJournal()),
              (std::vector<std::string>{"pelto_curve_get", "pelto_curve_set", "pelto_curve_get",
                                        "pelto_curve_set", "pelto_curve_get"}));
    pelto_curve__remove_ref(curve);
}

TEST(FailureInjection, FailsALaterCallWhenAskedFor) {
    const HookScope hooks;
    pelto_curve_t* const curve = pelto_curve__construct(3);
    // The number counts calls from the moment of arming: with 3, the first two sets succeed and
    // the third throws.
    pelto::testing::failNextCall("pelto_curve_set", 3);
    pelto_curve_set(curve, 0, 1);
    pelto_curve_set(curve, 1, 2);
    EXPECT_THROW(pelto_curve_set(curve, 2, 3), std::bad_alloc);
    // Stores 4, not the 3 of the failed call, so the check below cannot be met by a value that
    // slipped in before the throw.
    pelto_curve_set(curve, 2, 4);  // disarmed
    EXPECT_EQ(pelto_curve_get(curve, 1), 2);
    EXPECT_EQ(pelto_curve_get(curve, 2), 4);
    pelto_curve__remove_ref(curve);
}

// A flat layer's release cannot fail before it has given its reference back
// (it can only pass on what a destroy callback threw): an injected failure of a
// release comes after the release.
TEST(FailureInjection, AFailingReleaseHasGivenItsReferenceBack) {
    const HookScope hooks;
    const auto before = liveCounts();
    // The destroy callback is a plain function pointer, so its lambda cannot capture, and a static
    // is how it reaches the counter. The reset on the next line matters when the test is repeated
    // in one process.
    static int destroys;
    destroys = 0;
    pelto_session_t* const session =
        pelto_session__construct({}, nullptr, 0, [](pelto_session_t*) { ++destroys; });
    // Four failures for four functions are armed together, and each waits for its own function
    // without disturbing the others.
    pelto::testing::failNextCall("pelto_session__remove_ref");
    pelto::testing::failNextCall("pelto_curve__remove_ref");
    pelto::testing::failNextCall("pelto_bitmap_info__remove_ref");
    pelto::testing::failNextCall("pelto_string__destruct");
    EXPECT_THROW(pelto_session__remove_ref(session), std::bad_alloc);
    // The argument is built before the release is entered, so a live curve exists when the release
    // throws. The live counts at the end show that it went all the same.
    EXPECT_THROW(pelto_curve__remove_ref(pelto_curve__construct(3)), std::bad_alloc);
    EXPECT_THROW(pelto_bitmap_info__remove_ref(pelto_bitmap_info__construct()), std::bad_alloc);
    EXPECT_THROW(pelto_string__destruct(pelto_string__construct("text")), std::bad_alloc);
    // The session was destroyed exactly once although its release threw, so a caller that catches
    // the exception must not release again.
    EXPECT_EQ(destroys, 1);
    EXPECT_EQ(liveCounts(), before);
}

TEST(FailureInjection, AFailedConstructorAllocatesNothing) {
    const HookScope hooks;
    const auto before = liveCounts();
    pelto::testing::failNextCall("pelto_coordinates__construct");
    pelto::testing::failNextCall("pelto_string__construct");
    pelto::testing::failNextCall("pelto_transfer__connect");
    // A constructor that throws returns no handle, so the caller has nothing to release. The
    // unchanged live counts show that it left nothing behind, which is the reverse of a release,
    // where the work is done before the throw.
    EXPECT_THROW(pelto_coordinates__construct(), std::bad_alloc);
    EXPECT_THROW(pelto_string__construct("x"), std::bad_alloc);
    EXPECT_THROW(pelto_transfer__connect(), std::bad_alloc);
    EXPECT_EQ(liveCounts(), before);
}

TEST(FailureInjection, FailsOnAnyThreadAndClearDisarms) {
    const HookScope hooks;
    pelto::testing::failNextCall("pelto_session__remove_ref");
    bool thrown = false;
    // Armed on the main thread and used up on another, so the failure belongs to the process and
    // not to the thread. The catch has to be inside the lambda, because an exception that leaves a
    // thread function ends the program.
    std::thread([&thrown] {
        try {
            pelto_session__remove_ref(nullptr);
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
    }).join();
    EXPECT_TRUE(thrown);
    // The other thread's call consumed the failure, so the same function works again here.
    EXPECT_NO_THROW(pelto_session__remove_ref(nullptr));

    // Two functions are armed so that clearFailures has to drop them all, not just one.
    pelto::testing::failNextCall("pelto_bitmap__remove_ref");
    pelto::testing::failNextCall("pelto_status_client__remove_ref");
    pelto::testing::clearFailures();
    EXPECT_NO_THROW(pelto_bitmap__remove_ref(nullptr));
    EXPECT_NO_THROW(pelto_status_client__remove_ref(nullptr));
}

// ---- live counts ----------------------------------------------------------------------

TEST(LiveCounts, PrintOnlyNonZeroKinds) {
    pelto::testing::LiveCounts counts;
    std::ostringstream empty;
    empty << counts;
    EXPECT_EQ(empty.str(), "");

    // The output skips kinds at zero and prints a negative count, so a kind released too often
    // would show as well. The total is the plain sum, 2 + -1 = 1, so it can be small or even 0
    // while single kinds are off.
    counts.counts[static_cast<std::size_t>(HandleType::curve)] = 2;
    counts.counts[static_cast<std::size_t>(HandleType::status_client)] = -1;
    std::ostringstream text;
    text << counts;
    EXPECT_EQ(text.str(), "curve=2, status_client=-1");
    EXPECT_EQ(counts.total(), 1);
    EXPECT_STREQ(pelto::testing::handleTypeName(HandleType::write_chunk_monitor),
                 "write_chunk_monitor");
}

TEST(LiveCounts, CountEveryKindWhileAlive) {
    // The checks compare with this snapshot and not with fixed numbers, so objects that were alive
    // before the test do not upset them.
    const auto before = liveCounts();
    pelto_transfer_info_t* const info = pelto_transfer_info__construct();
    pelto_write_chunk_monitor_t* const monitor =
        pelto_write_chunk_monitor__construct({}, nullptr, 0, nullptr);
    const auto during = liveCounts();
    EXPECT_EQ(during[HandleType::transfer_info], before[HandleType::transfer_info] + 1);
    EXPECT_EQ(during[HandleType::write_chunk_monitor], before[HandleType::write_chunk_monitor] + 1);
    // One value and one callback object were built, so the total rises by 2 and no other kind may
    // have changed it.
    EXPECT_EQ(during.total(), before.total() + 2);
    pelto_transfer_info__remove_ref(info);
    pelto_write_chunk_monitor__remove_ref(monitor);
}

// ---- contract violations -----------------------------------------------------------------

class ContractViolation : public ::testing::Test {
protected:
    // In this style gtest starts the test program anew for a death test instead of carrying on
    // after a bare fork, which matters in a program whose other tests start threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ContractViolation, NullHandleToAValueOrCurveFunctionAborts) {
    pelto__int_t out = 0;
    // The second argument is matched against what the child writes to its error output, so the
    // abort alone is not enough: the report has to name the function.
    EXPECT_DEATH(pelto_coordinates_get_left(nullptr, &out), "pelto_coordinates_get_left");
    EXPECT_DEATH(pelto_curve_get(nullptr, 0), "contract violation in pelto_curve_get");
    EXPECT_DEATH(pelto_bitmap_info__equals(nullptr, nullptr), "null");
    // The data call of an object type refuses null too, although remove_ref on the same type
    // accepts it.
    EXPECT_DEATH(pelto_session__data(nullptr), "null");
}

TEST_F(ContractViolation, NullArgumentToAHandleSetterAborts) {
    // The curves are built inside the child process and vanish with it, so the parent has nothing
    // to release.
    EXPECT_DEATH(
        {
            pelto_cmyk_curves_t* const curves = pelto_cmyk_curves__construct();
            pelto_cmyk_curves_set_c(curves, nullptr);
        },
        "pelto_cmyk_curves_set_c");
}

TEST_F(ContractViolation, RemoveRefOnAZeroCountAborts) {
    // Deferred destruction keeps the object in memory after its count has reached zero, so the
    // second remove_ref reads a real zero count and not freed memory. The switch is set in the
    // child and does not reach the parent's tests.
    EXPECT_DEATH(
        {
            pelto::testing::setDeferredDestroy(true);
            pelto_bitmap_t* const bitmap = pelto_bitmap__construct({}, nullptr, 0, nullptr);
            pelto_bitmap__remove_ref(bitmap);
            pelto_bitmap__remove_ref(bitmap);
        },
        "already zero");
    // Adding a reference after the last one has gone must not bring the object back to life, so it
    // aborts as well.
    EXPECT_DEATH(
        {
            pelto::testing::setDeferredDestroy(true);
            pelto_bitmap_t* const bitmap = pelto_bitmap__construct({}, nullptr, 0, nullptr);
            pelto_bitmap__remove_ref(bitmap);
            pelto_bitmap__add_ref(bitmap);
        },
        "last reference is gone");
}

// A handle of one type given where another is due, as a cast in C makes it.
// Each case builds its handles in the child that it ends.
TEST_F(ContractViolation, AHandleOfAnotherTypeAborts) {
    // The cases hold plain function pointers, to which the lambdas convert because they capture
    // nothing.
    struct Case {
        const char* what;
        void (*run)();
        const char* report;
    };
    const Case cases[] = {
        {"a service operation on another object type",
         [] {
             pelto_session_callbacks_t callbacks{};
             // This callback aborts without a report. Should the close call get past the type
             // check and land here, the child would still die, but the expected text would be
             // missing and the case would fail.
             callbacks.subscribe = [](pelto_session_t*, pelto_transfer_client_t*) { std::abort(); };
             pelto_session_t* const session =
                 pelto_session__construct(callbacks, nullptr, 1, nullptr);
             pelto_bitmap_close(reinterpret_cast<pelto_bitmap_t*>(session));
         },
         "contract violation in pelto_bitmap_close: a handle of type session where type bitmap is due"},
        {"a framework operation on another object type",
         [] {
             pelto_bitmap_t* const bitmap = pelto_bitmap__construct({}, nullptr, 1, nullptr);
             pelto_session__add_ref(reinterpret_cast<pelto_session_t*>(bitmap));
         },
         "pelto_session__add_ref: a handle of type bitmap where type session is due"},
        {"a handle argument of another object type",
         [] {
             pelto_session_t* const session = pelto_session__construct({}, nullptr, 1, nullptr);
             pelto_bitmap_t* const bitmap = pelto_bitmap__construct({}, nullptr, 1, nullptr);
             // The session itself is right and the argument is wrong, so the check has to cover
             // handle arguments as well as the object that is called.
             pelto_session_subscribe(session, reinterpret_cast<pelto_transfer_client_t*>(bitmap));
         },
         "pelto_session_subscribe: a handle of type bitmap where type transfer_client is due"},
        {"an object operation on a value",
         [] {
             const auto coordinates =
                 reinterpret_cast<pelto_status_client_t*>(pelto_coordinates__construct());
             // The report names coordinates, so the actual type is read from the handle and not
             // taken from the pointer's declared type.
             pelto_status_client__is_local(coordinates, 1);
         },
         "pelto_status_client__is_local: a handle of type coordinates where type status_client is due"},
        {"a value operation on another value type",
         [] {
             pelto__int_t out = 0;
             const auto limits =
                 reinterpret_cast<pelto_coordinates_t*>(pelto_ink_limit_info__construct());
             pelto_coordinates_get_left(limits, &out);
         },
         "pelto_coordinates_get_left: a handle of type ink_limit_info where type coordinates is due"},
        {"a value operation on an object",
         [] {
             pelto_transfer_t* const transfer = pelto_transfer__construct({}, nullptr, 1, nullptr);
             // A release accepts null but not a handle of another type, and this one names the
             // object type it was given.
             pelto_bitmap_info__remove_ref(reinterpret_cast<pelto_bitmap_info_t*>(transfer));
         },
         "pelto_bitmap_info__remove_ref: a handle of type transfer where type bitmap_info is due"},
        {"a value setter's argument of another type",
         [] {
             pelto_cmyk_curves_set_c(
                 pelto_cmyk_curves__construct(),
                 reinterpret_cast<pelto_curve_t*>(pelto_coordinates__construct()));
         },
         "pelto_cmyk_curves_set_c: a handle of type coordinates where type curve is due"},
        {"a curve operation on a value",
         [] {
             pelto_curve__get_length(
                 reinterpret_cast<pelto_curve_t*>(pelto_transfer_info__construct()));
         },
         "pelto_curve__get_length: a handle of type transfer_info where type curve is due"},
    };
    for (const Case& each : cases) {
        // All cases share one assertion line, so the trace is what tells which of them failed.
        SCOPED_TRACE(each.what);
        // The report is searched for within the child's error output, so a case may give just part
        // of the message; the first one alone spells out the words before the function name.
        EXPECT_DEATH(each.run(), each.report);
    }
}

}  // namespace
