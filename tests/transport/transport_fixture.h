// A test with a peer process serving at a Unix socket in a private folder, and
// this process connected to it. The peer must end with its live objects as it
// began, unless a test has killed it.
#ifndef PELTO_TESTS_TRANSPORT_FIXTURE_H
#define PELTO_TESTS_TRANSPORT_FIXTURE_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pelto/transport.h>
#include <vrel/iface/pelto/transfer.h>

#include <memory>
#include <string>

#include "process.h"

namespace transport_test {

// The tests' peer program, transport_peer.
inline const std::string kPeerProgram = PELTO_TRANSPORT_PEER;

inline constexpr char kBoardPeer[] = "board";
inline constexpr char kFlatPeer[] = "flat";

template <const char* Role>
class PeerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<PeerProcess>(kPeerProgram, std::vector<std::string>{Role, address});
        componentLine = peer->waitFor("component ");
        ASSERT_EQ(peer->waitFor("ready"), "ready") << "the peer did not start";
        client = pelto_transport_connect(address.c_str(), 5000);
        ASSERT_NE(client, nullptr);
        flatTransfer = pelto_transport_client_transfer(client);
        transfer = vrel::iface::pelto::ITransfer::Connect();
    }

    void TearDown() override {
        transfer.reset();
        pelto_transfer__remove_ref(flatTransfer);
        pelto_transport_disconnect(client);
        if (!peerKilled) {
            EXPECT_EQ(peer->finish(), 0);
            EXPECT_THAT(peer->lines(), ::testing::Contains("counts ok"));
        }
        peer.reset();
    }

    // What the peer has recorded since it was last asked.
    std::string journal() { return transfer->getDriverVersion(); }

    void killPeer() {
        peer->kill();
        peerKilled = true;
    }

    TemporaryFolder folder;
    const std::string address = "unix:" + folder.path("peer");
    std::unique_ptr<PeerProcess> peer;
    std::string componentLine;
    bool peerKilled = false;
    pelto_transport_client_t* client = nullptr;
    pelto_transfer_t* flatTransfer = nullptr;
    std::shared_ptr<vrel::iface::pelto::ITransfer> transfer;
};

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_FIXTURE_H
