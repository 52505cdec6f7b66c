// On a machine of few CPUs, a process's transport threads keep to one of
// them from its first call on (while it is free enough: how long they waited
// to run is looked at as later calls come), and a process asked not to
// leaves them be.
#include <gtest/gtest.h>
#include <pelto/transport.h>
#include <sched.h>
#include <vrel/iface/pelto/transfer.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "process.h"

namespace transport_test {
namespace {

// How many CPUs a list such as "8-9" or "3,5" names.
int cpusIn(const std::string& list) {
    int count = 0;
    std::stringstream parts(list);
    for (std::string part; std::getline(parts, part, ',');) {
        const auto dash = part.find('-');
        count += dash == std::string::npos ? 1 : std::stoi(part.substr(dash + 1)) - std::stoi(part.substr(0, dash)) + 1;
    }
    return count;
}

// How many CPUs each transport thread of a process may run on: those are
// named "pelto-..." (a sanitizer's own threads are not).
std::set<int> cpusOfTransportThreads(pid_t pid) {
    std::set<int> counts;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.rfind("pelto-", 0) != 0) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Cpus_allowed_list:", 0) == 0) counts.insert(cpusIn(line.substr(18)));
        }
    }
    return counts;
}

struct Case {
    const char* name;
    const char* bounds;  // the board's, on two CPUs
    int cpus;            // that each of the board's transport threads may run on, once it has served
};

class OnTwoCpus : public ::testing::TestWithParam<Case> {};

TEST_P(OnTwoCpus, TheBoardsTransportThreadsKeepToOneUnlessTold) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two CPUs";
    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("board");
    PeerProcess board(PELTO_TRANSPORT_PEER, {"board", address, GetParam().bounds});
    ASSERT_EQ(board.waitFor("ready"), "ready");
    pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
    ASSERT_NE(client, nullptr);
    // The board looks at where its threads are as it serves its first call,
    // and again only as it serves calls later.
    EXPECT_EQ(vrel::iface::pelto::ITransfer::Connect()->getFirmwareVersion(), allBytes());
    const std::set<int> counts = cpusOfTransportThreads(board.pid());
    pelto_transport_disconnect(client);
    EXPECT_EQ(counts, std::set<int>{GetParam().cpus});
    EXPECT_EQ(board.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Placement, OnTwoCpus,
                         ::testing::Values(Case{"ByDefault", "cpus=2", 1},
                                           Case{"NotWithOneCpuBelow0", "cpus=2,one_cpu_below=0", 2}),
                         [](const ::testing::TestParamInfo<Case>& placed) { return placed.param.name; });

}  // namespace
}  // namespace transport_test
