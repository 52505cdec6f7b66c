// ITransfer across the flat boundary: its proxy, its callbacks, Connect and the
// registration of the server. It has no exported conversion pair.
#include <vrel/iface/pelto/transfer.h>

#include <memory>
#include <string>
#include <utility>

#include "base/owned.h"
#include "interfaces/call.h"

namespace vrel::iface::pelto {

ITransfer::~ITransfer() = default;

class TransferProxy;
struct TransferStub {};

template <>
struct bridge::Traits<pelto_transfer_t> {
    using Proxy = TransferProxy;
    using StubTag = TransferStub;
    static const pelto_transfer_callbacks_t callbacks;
    static Registries<pelto_transfer_t> registries;
};
bridge::Registries<pelto_transfer_t> bridge::Traits<pelto_transfer_t>::registries;
using TransferBridge = bridge::Bridge<pelto_transfer_t>;

namespace {
// The reference RegisterServer holds until UnregisterServer. Registration is
// made in sequence by the server's owner, so it has no lock.
pelto_transfer_t* registeredServer = nullptr;
}  // namespace

class TransferProxy final : public bridge::ProxyBase<pelto_transfer_t> {
public:
    using ProxyBase::ProxyBase;

    std::shared_ptr<ISession> openSession(const std::string& first, const std::string& second, int value,
                                          int& out) override {
        return call<op::transfer__open_session>(first, second, value, out);
    }
    void addStatusListener(const std::string& name, std::shared_ptr<IStatusClient> client) override {
        call<op::transfer__add_status_listener>(name, client);
    }
    void removeStatusListener(std::shared_ptr<IStatusClient> client) override {
        call<op::transfer__remove_status_listener>(client);
    }
    void initializeAfterLowPower() override { call<op::transfer__initialize_after_low_power>(); }
    std::string getFirmwareVersion() override { return call<op::transfer__get_firmware_version>(); }
    std::string getDriverVersion() override { return call<op::transfer__get_driver_version>(); }
    void resetBoard() override { call<op::transfer__reset_board>(); }
};

const pelto_transfer_callbacks_t bridge::Traits<pelto_transfer_t>::callbacks =
    bridge::CallbackTable<pelto_transfer_t>()
        .on<op::transfer__open_session, &ITransfer::openSession>()
        .on<op::transfer__add_status_listener, &ITransfer::addStatusListener>()
        .on<op::transfer__remove_status_listener, &ITransfer::removeStatusListener>()
        .on<op::transfer__initialize_after_low_power, &ITransfer::initializeAfterLowPower>()
        .on<op::transfer__get_firmware_version, &ITransfer::getFirmwareVersion>()
        .on<op::transfer__get_driver_version, &ITransfer::getDriverVersion>()
        .on<op::transfer__reset_board, &ITransfer::resetBoard>()
        .table();

template struct bridge::Conversion<pelto_transfer_t>;

// Proxy creation alone: no null test and no local look-up, so the server's own
// process also talks to it through a proxy.
std::shared_ptr<ITransfer> ITransfer::Connect() {
    bridge::Owned<pelto_transfer_t*> connected(pelto_transfer__connect());
    auto proxy = TransferBridge::proxyFor(connected.get());
    connected.reset();
    return proxy;
}

// Stub creation alone: even a TransferProxy gets a flat object of its own.
// The registration is changed before a reference is given back, so that the
// destroy callback this may run sees the new state. A release that throws has
// given its reference back all the same (base/owned.h): the new registration
// stands and the exception goes on.
void ITransfer::RegisterServer(std::shared_ptr<ITransfer> server) {
    if (!server) return;
    pelto_transfer_t* const registered = TransferBridge::stubFor(server);
    if (pelto_transfer_t* const replaced = std::exchange(registeredServer, registered)) {
        pelto_transfer__remove_ref(replaced);
    }
}

void ITransfer::UnregisterServer() {
    if (pelto_transfer_t* const registered = std::exchange(registeredServer, nullptr)) {
        pelto_transfer__remove_ref(registered);
    }
}

}  // namespace vrel::iface::pelto
