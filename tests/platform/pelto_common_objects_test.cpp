// Object types of the in-process pelto.common: lifetime, deferred destruction,
// service-operation dispatch and pelto_transfer__connect.
#include <gtest/gtest.h>
#include <pelto/common.h>
#include <pelto/testing.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/owned.h"

namespace {

using pelto::testing::HandleType;
using pelto::testing::liveCounts;
using pelto::testing::referenceCount;

using pelto_test::Owned;
using pelto_test::String;
using Transfer = Owned<pelto_transfer_t>;
using Session = Owned<pelto_session_t>;

// The data of an object under test: what its destroy callback saw.
struct Probe {
    // Counts runs of destroySession for this object. It is atomic because the callback runs on
    // whichever thread drops the last reference, which the contention tests leave open.
    std::atomic<int> destroys{0};
    // Holds the pointer the callback read back through the handle. It equals the probe's own
    // address only if the session's data could still be read while destroy was running.
    std::atomic<void*> dataInDestroy{nullptr};
    // The vector has no lock, so set this only in tests that run their destroys on one thread.
    std::vector<Probe*>* order = nullptr;         // appended to by destroy, if set
    // The reference held here is handed over to the callback, so a test that sets it must not
    // release that session itself.
    pelto_session_t* releaseInDestroy = nullptr;  // released by destroy, if set
};

// Reads the probe through the handle instead of a global, so every run also checks that
// pelto_session__data still works during destruction. The probe is borrowed and must outlive the
// destroy, including one that is still waiting in the deferred queue.
void destroySession(pelto_session_t* self) {
    void* const data = pelto_session__data(self);
    auto* const probe = static_cast<Probe*>(data);
    probe->dataInDestroy = data;
    probe->destroys.fetch_add(1);
    if (probe->order != nullptr) probe->order->push_back(probe);
    // Called without a null check because releasing null does nothing. It comes after the push to
    // order, so that a destroy started at once by this release would still be listed behind this
    // one.
    pelto_session__remove_ref(probe->releaseInDestroy);
}

// The caller gets a raw handle with a single reference and must release it. The probe is passed by
// address as the object's data, so it may not leave scope before destroySession has run.
pelto_session_t* makeSession(Probe& probe) {
    return pelto_session__construct({}, &probe, 0, &destroySession);
}

// There is no destroy callback, so nothing here ever dereferences data, and tests can pass the
// address of a local just to tell objects apart. The returned handle carries one reference for the
// caller to wrap or release.
pelto_transfer_t* makeTransfer(void* data = nullptr) {
    return pelto_transfer__construct({}, data, 0, nullptr);
}

// Turns deferred destruction on for one scope.
struct DeferredScope {
    // The mode decides only what a last release does: queue the destroy or run it at once. Leaving
    // the scope does not empty the queue, so a test still has to call runDeferredDestroys before
    // the probes of its queued sessions go away.
    DeferredScope() { pelto::testing::setDeferredDestroy(true); }
    // This sets the mode to off and does not restore an earlier value, so an inner scope would
    // also end the mode for the scope around it.
    ~DeferredScope() { pelto::testing::setDeferredDestroy(false); }
    // A copy would have its own destructor, which would switch the mode off while the first scope
    // is still open.
    DeferredScope(const DeferredScope&) = delete;
    DeferredScope& operator=(const DeferredScope&) = delete;
};

// ---- lifetime -------------------------------------------------------------------

TEST(FlatObject, DestroyRunsOnceAfterTheLastReferenceWithDataStillValid) {
    // The live count is compared with a baseline taken first, so the test does not need the number
    // of sessions to start at zero.
    const long before = liveCounts()[HandleType::session];
    Probe probe;
    pelto_session_t* const session = makeSession(probe);
    EXPECT_EQ(referenceCount(session), 1);
    EXPECT_EQ(pelto_session__data(session), &probe);
    EXPECT_EQ(liveCounts()[HandleType::session], before + 1);

    // The count goes 1, 2, 3 with the two ways of taking a reference. Two releases bring it back
    // to 1 with no destroy, and the third reaches 0 and runs the callback before remove_ref
    // returns, because deferred mode is off.
    pelto_session__add_ref(session);
    EXPECT_TRUE(pelto_session__try_add_ref(session));
    EXPECT_EQ(referenceCount(session), 3);
    pelto_session__remove_ref(session);
    pelto_session__remove_ref(session);
    EXPECT_EQ(probe.destroys, 0);
    pelto_session__remove_ref(session);
    EXPECT_EQ(probe.destroys, 1);
    EXPECT_EQ(probe.dataInDestroy, &probe);
    EXPECT_EQ(liveCounts()[HandleType::session], before);

    // Releasing null has to be accepted for each of the six object types. destroySession depends
    // on this for sessions whenever releaseInDestroy is unset.
    pelto_session__remove_ref(nullptr);
    pelto_transfer__remove_ref(nullptr);
    pelto_bitmap__remove_ref(nullptr);
    pelto_write_chunk_monitor__remove_ref(nullptr);
    pelto_transfer_client__remove_ref(nullptr);
    pelto_status_client__remove_ref(nullptr);
}

TEST(FlatObject, ConcurrentReleasesDestroyOnce) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 50; ++round) {
        Probe probe;
        pelto_session_t* const session = makeSession(probe);
        for (int i = 1; i < kThreads; ++i) pelto_session__add_ref(session);

        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                // Extra references taken and dropped while others release.
                pelto_session__add_ref(session);
                pelto_session__remove_ref(session);
                pelto_session__remove_ref(session);
            });
        }
        go = true;
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(probe.destroys, 1) << "round " << round;
    }
}

// The object is freed after its destroy callback whatever the callback does,
// and what it throws goes on to the caller of the release: immediately from
// __remove_ref, deferred from runDeferredDestroys, which leaves the rest of the
// queue for its next run.
TEST(FlatObject, DestroyThatThrowsStillFreesTheObject) {
    // Keeps the counts of all types, so the comparison below would also notice an object of
    // another type left behind.
    const auto before = liveCounts();
    // The lambda captures nothing, which lets it convert to the plain function pointer that the
    // constructor takes. It serves both the immediate and the deferred half of the test.
    const auto throwing = [](pelto_transfer_t*) { throw std::runtime_error("destroy failed"); };
    pelto_transfer_t* const transfer = pelto_transfer__construct({}, nullptr, 0, throwing);
    EXPECT_THROW(pelto_transfer__remove_ref(transfer), std::runtime_error);
    EXPECT_EQ(liveCounts(), before);

    Probe probe;
    {
        // The queue is filled in this order: the throwing transfer, then the session. The scope
        // ends before the queue is run, which shows that running it does not need the mode to be
        // on.
        const DeferredScope deferred;
        pelto_transfer__remove_ref(pelto_transfer__construct({}, nullptr, 0, throwing));
        pelto_session__remove_ref(makeSession(probe));
    }
    // The first run takes out the transfer, frees it and passes on the exception, so the session
    // behind it is still pending. The second run then returns 1 for that session.
    EXPECT_THROW(pelto::testing::runDeferredDestroys(), std::runtime_error);
    EXPECT_EQ(pelto::testing::pendingDestroys(), 1u);
    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 1u);
    EXPECT_EQ(probe.destroys, 1);
}

// The tag is the third constructor argument, 7 here. The answer is only tested for zero or
// non-zero, since no particular true value is promised, and a null handle is local to nobody.
TEST(FlatObject, IsLocalAnswersByTag) {
    int data = 0;
    const Transfer transfer(pelto_transfer__construct({}, &data, 7, nullptr));
    EXPECT_EQ(pelto_transfer__data(transfer.get()), &data);
    EXPECT_NE(pelto_transfer__is_local(transfer.get(), 7), 0);
    EXPECT_EQ(pelto_transfer__is_local(transfer.get(), 1), 0);
    EXPECT_EQ(pelto_transfer__is_local(nullptr, 7), 0);
}

TEST(FlatObject, InstanceIdsAreUniqueAcrossTypesAndThreads) {
    constexpr std::size_t kThreads = 4;
    constexpr int kPerThread = 100;
    std::vector<std::vector<pelto__instance_id_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop goes on changing it. Each thread
        // appends only to its own inner vector and the outer one keeps its size, so no lock is
        // needed.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each object is freed before the next is made: ids are never reused.
                pelto_bitmap_t* bitmap = pelto_bitmap__construct({}, nullptr, 0, nullptr);
                // The id has to be read before the release below, which frees the bitmap.
                ids[t].push_back(pelto_bitmap__get_instance_id(bitmap));
                pelto_bitmap__remove_ref(bitmap);
                pelto_status_client_t* client =
                    pelto_status_client__construct({}, nullptr, 0, nullptr);
                ids[t].push_back(pelto_status_client__get_instance_id(client));
                pelto_status_client__remove_ref(client);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::set<pelto__instance_id_t> unique;
    for (const auto& perThread : ids) {
        for (std::size_t i = 0; i < perThread.size(); ++i) {
            EXPECT_GT(perThread[i], 0);
            if (i > 0) {
                // Within one thread the ids must rise, across both object types. How the threads
                // interleave is not fixed, so between threads only uniqueness is checked, through
                // the set.
                EXPECT_GT(perThread[i], perThread[i - 1]);  // one rising counter
            }
            unique.insert(perThread[i]);
        }
    }
    // 4 threads times 100 rounds times 2 objects makes 800 ids. A single repeated id would leave
    // the set smaller than that.
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kThreads * kPerThread * 2));

    // Every object type draws from the same counter.
    const auto session = pelto_session__construct({}, nullptr, 0, nullptr);
    const auto monitor = pelto_write_chunk_monitor__construct({}, nullptr, 0, nullptr);
    const auto client = pelto_transfer_client__construct({}, nullptr, 0, nullptr);
    const auto transfer = makeTransfer();
    const std::set<pelto__instance_id_t> more = {
        pelto_session__get_instance_id(session),
        pelto_write_chunk_monitor__get_instance_id(monitor),
        pelto_transfer_client__get_instance_id(client), pelto_transfer__get_instance_id(transfer)};
    EXPECT_EQ(more.size(), 4u);
    // Both sets are sorted, so the smallest of the four new ids is compared with the largest of
    // the 800 earlier ones. A type with a counter of its own would start low and fail here.
    EXPECT_GT(*more.begin(), *unique.rbegin());
    pelto_session__remove_ref(session);
    pelto_write_chunk_monitor__remove_ref(monitor);
    pelto_transfer_client__remove_ref(client);
    pelto_transfer__remove_ref(transfer);
}

// ---- deferred destruction ----------------------------------------------------------

TEST(DeferredDestroy, DyingObjectRefusesTryAddRefUntilTheQueueRunsItsDestroy) {
    const long before = liveCounts()[HandleType::session];
    Probe probe;
    {
        const DeferredScope deferred;
        pelto_session_t* const session = makeSession(probe);
        // The last reference goes, but the mode is on, so the session is only queued and its
        // memory stays valid. The checks below use the handle at count zero and depend on that;
        // with the mode off they would touch a freed object.
        pelto_session__remove_ref(session);

        EXPECT_EQ(probe.destroys, 0);
        EXPECT_EQ(referenceCount(session), 0);
        EXPECT_FALSE(pelto_session__try_add_ref(session));  // never revived
        EXPECT_EQ(pelto_session__data(session), &probe);
        EXPECT_EQ(liveCounts()[HandleType::session], before + 1);  // dying is still alive
        EXPECT_EQ(pelto::testing::pendingDestroys(), 1u);
    }
    // Turning the mode off left the queue alone.
    EXPECT_EQ(pelto::testing::pendingDestroys(), 1u);
    // The return value is the number of destroys that ran. From here on the session is gone, so
    // only the probe and the counters are examined.
    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 1u);
    EXPECT_EQ(probe.destroys, 1);
    EXPECT_EQ(probe.dataInDestroy, &probe);
    EXPECT_EQ(liveCounts()[HandleType::session], before);
    EXPECT_EQ(pelto::testing::pendingDestroys(), 0u);
}

// The queue starts as s1, s2. Running s1 releases s3, which joins at the back, so the same run
// goes on with s2 and then s3 and returns 3.
TEST(DeferredDestroy, QueueRunsInOrderIncludingDestroysQueuedWhileItRuns) {
    std::vector<Probe*> order;
    Probe first, second, third;
    first.order = second.order = third.order = &order;
    const DeferredScope deferred;
    pelto_session_t* const s1 = makeSession(first);
    pelto_session_t* const s2 = makeSession(second);
    pelto_session_t* const s3 = makeSession(third);
    // Passes on the only reference to s3, which is why the test never releases s3 directly.
    first.releaseInDestroy = s3;  // queued by first's destroy
    pelto_session__remove_ref(s1);
    pelto_session__remove_ref(s2);
    EXPECT_EQ(pelto::testing::pendingDestroys(), 2u);

    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 3u);
    EXPECT_EQ(order, (std::vector<Probe*>{&first, &second, &third}));
}

// The pending count is checked against zero and not against a baseline, so this test needs earlier
// tests to have emptied the queue.
TEST(DeferredDestroy, DestroyIsImmediateWhileTheModeIsOff) {
    Probe probe;
    pelto_session__remove_ref(makeSession(probe));
    EXPECT_EQ(probe.destroys, 1);
    EXPECT_EQ(pelto::testing::pendingDestroys(), 0u);
}

// Threads take and drop references with __try_add_ref while the owner drops its
// own: once the count has reached zero nobody may revive it, so exactly one
// destroy is queued (deferred mode keeps a wrongly revived object in memory).
TEST(DeferredDestroy, TryAddRefNeverRevivesUnderContention) {
    constexpr int kThreads = 6;
    const DeferredScope deferred;
    for (int round = 0; round < 20; ++round) {
        Probe probe;
        pelto_session_t* const session = makeSession(probe);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                for (int k = 0; k < 1000 && pelto_session__try_add_ref(session); ++k) {
                    pelto_session__remove_ref(session);
                }
            });
        }
        go = true;
        pelto_session__remove_ref(session);
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(pelto::testing::pendingDestroys(), 1u);
        EXPECT_EQ(pelto::testing::runDeferredDestroys(), 1u);
        ASSERT_EQ(probe.destroys, 1) << "round " << round;
    }
}

// ---- service operations ---------------------------------------------------------------

// Each callback records its name and whether it got its own object's handle first.
std::vector<std::string> calls;
// This is a global, like calls, because the callbacks are captureless lambdas turned into function
// pointers and cannot carry state. Set it to the new handle before calling operations on each
// object.
void* expectedSelf = nullptr;
// A wrong handle does not fail here but changes the entry, for example to "abort (wrong handle)".
// The one comparison at the end of the test thus covers which callbacks ran, their order, their
// number and their handles.
void record(const char* name, const void* self) {
    calls.push_back(std::string(name) + (self == expectedSelf ? "" : " (wrong handle)"));
}

TEST(ServiceOperation, CallsItsOwnEntryWithTheHandleFirst) {
    // Entries would otherwise pile up if the test runs more than once in the same process.
    calls.clear();
    pelto_transfer_callbacks_t transferTable{};
    transferTable.open_session = [](pelto_transfer_t* self, pelto__string_h first,
                                    pelto__string_h second, pelto__int_t value,
                                    pelto__int_t* out) -> pelto_session_t* {
        record("open_session", self);
        EXPECT_STREQ(first, "one");
        EXPECT_STREQ(second, "two");
        *out = value + 1;
        // The new session's only reference passes through the operation to the caller, which wraps
        // it in Session and so releases it.
        return pelto_session__construct({}, nullptr, 0, nullptr);
    };
    transferTable.add_status_listener = [](pelto_transfer_t* self, pelto__string_h name,
                                           pelto_status_client_t*) {
        record("add_status_listener", self);
        EXPECT_STREQ(name, "listener");
    };
    transferTable.remove_status_listener = [](pelto_transfer_t* self, pelto_status_client_t*) {
        record("remove_status_listener", self);
    };
    transferTable.initialize_after_low_power = [](pelto_transfer_t* self) {
        record("initialize_after_low_power", self);
    };
    transferTable.get_firmware_version = [](pelto_transfer_t* self) {
        record("get_firmware_version", self);
        // The caller owns the string that a version callback returns. The String temporary below
        // frees it once the comparison is done.
        return pelto_string__construct("fw");
    };
    transferTable.get_driver_version = [](pelto_transfer_t* self) {
        record("get_driver_version", self);
        return pelto_string__construct("drv");
    };
    transferTable.reset_board = [](pelto_transfer_t* self) { record("reset_board", self); };

    pelto_transfer_t* const transfer =
        pelto_transfer__construct(transferTable, nullptr, 0, nullptr);
    expectedSelf = transfer;
    pelto__int_t out = 0;
    // The arguments differ from each other so that a swap would show. The callback writes 41 + 1,
    // so finding 42 in out proves that both the value and the out pointer got through.
    const Session opened(pelto_transfer_open_session(transfer, const_cast<char*>("one"),
                                                     const_cast<char*>("two"), 41, &out));
    EXPECT_NE(opened, nullptr);
    EXPECT_EQ(out, 42);
    pelto_transfer_add_status_listener(transfer, const_cast<char*>("listener"), nullptr);
    pelto_transfer_remove_status_listener(transfer, nullptr);
    pelto_transfer_initialize_after_low_power(transfer);
    EXPECT_STREQ(String(pelto_transfer_get_firmware_version(transfer)).get(), "fw");
    EXPECT_STREQ(String(pelto_transfer_get_driver_version(transfer)).get(), "drv");
    pelto_transfer_reset_board(transfer);
    pelto_transfer__remove_ref(transfer);

    pelto_session_callbacks_t sessionTable{};
    sessionTable.create_bitmap = [](pelto_session_t* self,
                                    pelto_bitmap_info_t*) -> pelto_bitmap_t* {
        record("create_bitmap", self);
        return nullptr;
    };
    sessionTable.subscribe = [](pelto_session_t* self, pelto_transfer_client_t*) {
        record("subscribe", self);
    };
    sessionTable.unsubscribe = [](pelto_session_t* self) { record("unsubscribe", self); };
    // Sessions and bitmaps both have a close entry, so the recorded names say which one ran.
    sessionTable.close = [](pelto_session_t* self) { record("session close", self); };
    pelto_session_t* const session = pelto_session__construct(sessionTable, nullptr, 0, nullptr);
    expectedSelf = session;
    EXPECT_EQ(pelto_session_create_bitmap(session, nullptr), nullptr);
    pelto_session_subscribe(session, nullptr);
    pelto_session_unsubscribe(session);
    pelto_session_close(session);
    pelto_session__remove_ref(session);

    pelto_bitmap_callbacks_t bitmapTable{};
    bitmapTable.write_chunk = [](pelto_bitmap_t* self, pelto__int_t first, pelto__int_t second,
                                 pelto__int_t third, pelto_write_chunk_monitor_t*) {
        record("write_chunk", self);
        // Packs the three arguments into one number that depends on their order: 1, 2, 3 gives
        // 123, while swapping the first two would give 213.
        EXPECT_EQ(first * 100 + second * 10 + third, 123);
    };
    bitmapTable.close = [](pelto_bitmap_t* self) { record("bitmap close", self); };
    bitmapTable.prepare_for_transfer = [](pelto_bitmap_t* self, pelto_transfer_info_t*) {
        record("prepare_for_transfer", self);
    };
    bitmapTable.abort = [](pelto_bitmap_t* self) { record("abort", self); };
    pelto_bitmap_t* const bitmap = pelto_bitmap__construct(bitmapTable, nullptr, 0, nullptr);
    expectedSelf = bitmap;
    pelto_bitmap_write_chunk(bitmap, 1, 2, 3, nullptr);
    pelto_bitmap_close(bitmap);
    pelto_bitmap_prepare_for_transfer(bitmap, nullptr);
    pelto_bitmap_abort(bitmap);
    pelto_bitmap__remove_ref(bitmap);

    pelto_write_chunk_monitor_callbacks_t monitorTable{};
    monitorTable.write_chunk_handled = [](pelto_write_chunk_monitor_t* self, pelto__boolean_t flag,
                                          pelto__int_t value) {
        record("write_chunk_handled", self);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(value, 9);
    };
    pelto_write_chunk_monitor_t* const monitor =
        pelto_write_chunk_monitor__construct(monitorTable, nullptr, 0, nullptr);
    expectedSelf = monitor;
    pelto_write_chunk_monitor_write_chunk_handled(monitor, 1, 9);
    pelto_write_chunk_monitor__remove_ref(monitor);

    pelto_transfer_client_callbacks_t clientTable{};
    clientTable.chunk_write_completed = [](pelto_transfer_client_t* self, pelto__int_t value) {
        record("chunk_write_completed", self);
        EXPECT_EQ(value, 5);
    };
    clientTable.bitmap_prepared = [](pelto_transfer_client_t* self, pelto_bitmap_t*) {
        record("bitmap_prepared", self);
    };
    clientTable.transfer_completed = [](pelto_transfer_client_t* self, pelto_bitmap_t*,
                                        pelto_transfer_result_t result) {
        record("transfer_completed", self);
        // A negative result checks that the sign survives the call.
        EXPECT_EQ(result, -3);
    };
    pelto_transfer_client_t* const client =
        pelto_transfer_client__construct(clientTable, nullptr, 0, nullptr);
    expectedSelf = client;
    pelto_transfer_client_chunk_write_completed(client, 5);
    pelto_transfer_client_bitmap_prepared(client, nullptr);
    pelto_transfer_client_transfer_completed(client, nullptr, -3);
    pelto_transfer_client__remove_ref(client);

    pelto_status_client_callbacks_t statusTable{};
    statusTable.connected = [](pelto_status_client_t* self) { record("connected", self); };
    statusTable.disconnected = [](pelto_status_client_t* self) { record("disconnected", self); };
    pelto_status_client_t* const status =
        pelto_status_client__construct(statusTable, nullptr, 0, nullptr);
    expectedSelf = status;
    pelto_status_client_connected(status);
    pelto_status_client_disconnected(status);
    pelto_status_client__remove_ref(status);

    EXPECT_EQ(calls, (std::vector<std::string>{"open_session",
                                               "add_status_listener",
                                               "remove_status_listener",
                                               "initialize_after_low_power",
                                               "get_firmware_version",
                                               "get_driver_version",
                                               "reset_board",
                                               "create_bitmap",
                                               "subscribe",
                                               "unsubscribe",
                                               "session close",
                                               "write_chunk",
                                               "bitmap close",
                                               "prepare_for_transfer",
                                               "abort",
                                               "write_chunk_handled",
                                               "chunk_write_completed",
                                               "bitmap_prepared",
                                               "transfer_completed",
                                               "connected",
                                               "disconnected"}));
}

// Runs every service operation on the given handles: null ones, or objects whose
// tables are empty. Nothing happens; results are null or new empty strings.
void expectOperationsDoNothing(pelto_transfer_t* transfer, pelto_session_t* session,
                               pelto_bitmap_t* bitmap, pelto_write_chunk_monitor_t* monitor,
                               pelto_transfer_client_t* client, pelto_status_client_t* status) {
    // Taken before the first getter call, so that each string made below can be seen as exactly
    // one more than this.
    const long strings = liveCounts()[HandleType::string];
    // A value the operation has no reason to write, so any write to out would show up.
    pelto__int_t out = 17;
    EXPECT_EQ(pelto_transfer_open_session(transfer, nullptr, nullptr, 1, &out), nullptr);
    EXPECT_EQ(out, 17);  // left untouched
    pelto_transfer_add_status_listener(transfer, nullptr, nullptr);
    pelto_transfer_remove_status_listener(transfer, nullptr);
    pelto_transfer_initialize_after_low_power(transfer);
    for (const auto get :
         {&pelto_transfer_get_firmware_version, &pelto_transfer_get_driver_version}) {
        // The wrapper frees the string at the end of each pass. That is why the count is strings +
        // 1 for the second getter too, and not strings + 2.
        const String version(get(transfer));
        ASSERT_NE(version, nullptr);
        EXPECT_STREQ(version.get(), "");
        EXPECT_EQ(liveCounts()[HandleType::string], strings + 1);  // a new, counted string
    }
    pelto_transfer_reset_board(transfer);

    EXPECT_EQ(pelto_session_create_bitmap(session, nullptr), nullptr);
    pelto_session_subscribe(session, nullptr);
    pelto_session_unsubscribe(session);
    pelto_session_close(session);
    pelto_bitmap_write_chunk(bitmap, 1, 2, 3, nullptr);
    pelto_bitmap_close(bitmap);
    pelto_bitmap_prepare_for_transfer(bitmap, nullptr);
    pelto_bitmap_abort(bitmap);
    pelto_write_chunk_monitor_write_chunk_handled(monitor, 1, 2);
    pelto_transfer_client_chunk_write_completed(client, 1);
    pelto_transfer_client_bitmap_prepared(client, nullptr);
    pelto_transfer_client_transfer_completed(client, nullptr, 0);
    pelto_status_client_connected(status);
    pelto_status_client_disconnected(status);
}

TEST(ServiceOperation, NullHandleDoesNothing) {
    expectOperationsDoNothing(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Here the handles are real and the table entries are null, so the operations must check the entry
// as well as the handle.
TEST(ServiceOperation, EmptyTableEntryDoesNothing) {
    pelto_transfer_t* const transfer = makeTransfer();
    pelto_session_t* const session = pelto_session__construct({}, nullptr, 0, nullptr);
    pelto_bitmap_t* const bitmap = pelto_bitmap__construct({}, nullptr, 0, nullptr);
    pelto_write_chunk_monitor_t* const monitor =
        pelto_write_chunk_monitor__construct({}, nullptr, 0, nullptr);
    pelto_transfer_client_t* const client =
        pelto_transfer_client__construct({}, nullptr, 0, nullptr);
    pelto_status_client_t* const status = pelto_status_client__construct({}, nullptr, 0, nullptr);
    expectOperationsDoNothing(transfer, session, bitmap, monitor, client, status);
    pelto_transfer__remove_ref(transfer);
    pelto_session__remove_ref(session);
    pelto_bitmap__remove_ref(bitmap);
    pelto_write_chunk_monitor__remove_ref(monitor);
    pelto_transfer_client__remove_ref(client);
    pelto_status_client__remove_ref(status);
}

// ---- connect ---------------------------------------------------------------------------

TEST(Connect, ReturnsTheMostRecentLiveTransferObject) {
    int firstData = 0, secondData = 0;
    // The older object is held by a wrapper for the whole test. The newer one stays raw because it
    // has to be released halfway through.
    const Transfer first(makeTransfer(&firstData));
    pelto_transfer_t* const second = makeTransfer(&secondData);
    {
        const Transfer connected(pelto_transfer__connect());
        EXPECT_EQ(connected.get(), second);
        // One reference from construction and one that connect took for its caller. The wrapper
        // gives the second one back when the block ends.
        EXPECT_EQ(referenceCount(second), 2);
    }
    // This drops the last reference to the newer object, so the next connect has to go back to the
    // older one, whose count then becomes 2.
    pelto_transfer__remove_ref(second);
    const Transfer connected(pelto_transfer__connect());
    EXPECT_EQ(connected.get(), first.get());
    EXPECT_EQ(referenceCount(first.get()), 2);
}

TEST(Connect, SkipsADyingTransferObject) {
    const Transfer first(makeTransfer());
    {
        const DeferredScope deferred;
        // This transfer is newer than the first but already has a count of zero, so connect must
        // pass over it and must not revive it.
        pelto_transfer__remove_ref(makeTransfer());
        ASSERT_EQ(pelto::testing::pendingDestroys(), 1u);
        const Transfer connected(pelto_transfer__connect());
        EXPECT_EQ(connected.get(), first.get());
    }
    EXPECT_EQ(pelto::testing::runDeferredDestroys(), 1u);
}

TEST(Connect, FallsBackToAnObjectOfItsOwnWhenNoneIsAlive) {
    // An absolute zero is required: a transfer object left alive by another test would be returned
    // by connect, and no fallback would be made.
    ASSERT_EQ(liveCounts()[HandleType::transfer], 0);
    const Transfer fallback(pelto_transfer__connect());
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(liveCounts()[HandleType::transfer], 1);
    // The caller holds the only reference. Nothing else keeps the fallback alive, so it goes away
    // once its callers have released it.
    EXPECT_EQ(referenceCount(fallback.get()), 1);
    EXPECT_EQ(pelto_transfer__data(fallback.get()), nullptr);
    EXPECT_NE(pelto_transfer__is_local(fallback.get(), 0), 0);
    EXPECT_STREQ(String(pelto_transfer_get_firmware_version(fallback.get())).get(), "");

    // While it lives, it is the most recent transfer object.
    const Transfer again(pelto_transfer__connect());
    EXPECT_EQ(again.get(), fallback.get());
    EXPECT_EQ(liveCounts()[HandleType::transfer], 1);
}

// Callers racing with no transfer object alive all get the one fallback made first.
TEST(Connect, ConcurrentCallersShareOneFallback) {
    ASSERT_EQ(liveCounts()[HandleType::transfer], 0);
    constexpr std::size_t kThreads = 8;
    // Sized before the threads start, so that each one writes to its own slot and the vector never
    // reallocates under them.
    std::vector<pelto_transfer_t*> connected(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            connected[i] = pelto_transfer__connect();
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    // Checked before any reference is dropped, as the loop below frees the fallback.
    EXPECT_EQ(liveCounts()[HandleType::transfer], 1);
    for (pelto_transfer_t* transfer : connected) {
        EXPECT_EQ(transfer, connected[0]);
        // Each connect gave its caller one reference, so 8 releases are due. The object lasts
        // until the final one, because the slots still to come hold their own references.
        pelto_transfer__remove_ref(transfer);
    }
}

}  // namespace
