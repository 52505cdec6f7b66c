// ITransfer across the flat boundary: its proxy, its callbacks, Connect and the
// registration of the server. It has no conversion pair.
#include <vrel/iface/pelto/conversions.h>
#include <vrel/iface/pelto/transfer.h>

#include <utility>

#include "bridge/bridge.h"
#include "bridge/owned.h"

namespace vrel::iface::pelto {

ITransfer::~ITransfer() = default;

// TransferProxy, TransferStub, TransferTraits, its registries and TransferBridge.
PELTO_DECLARE_BRIDGE(Transfer, transfer)
using bridge::Owned;

namespace {
// The reference RegisterServer holds until UnregisterServer. Registration is
// made in sequence by the server's owner, so it has no lock.
pelto_transfer_t* registeredServer = nullptr;
}  // namespace

class TransferProxy final : public bridge::ProxyBase<TransferTraits> {
public:
    using ProxyBase::ProxyBase;

    std::shared_ptr<ISession> openSession(const std::string& first, const std::string& second, int value,
                                          int& out) override {
        Owned flatFirst(Convertstring_TO_pelto__string_h(first));
        Owned flatSecond(Convertstring_TO_pelto__string_h(second));
        const pelto__int_t flatValue = Convertint_TO_pelto__int_t(value);
        pelto__int_t flatOut = 0;
        const Owned returned(pelto_transfer_open_session(handle(), flatFirst.get(), flatSecond.get(),
                                                         flatValue, &flatOut));
        flatFirst.giveBack();
        flatSecond.giveBack();
        out = Convertpelto__int_t_TO_int(flatOut);
        return Convertpelto_session_h_TO_SessionPtr(returned.get());
    }

    void addStatusListener(const std::string& name, std::shared_ptr<IStatusClient> client) override {
        Owned flatName(Convertstring_TO_pelto__string_h(name));
        Owned flatClient(ConvertStatusClientPtr_TO_pelto_status_client_h(client));
        pelto_transfer_add_status_listener(handle(), flatName.get(), flatClient.get());
        flatName.giveBack();
        flatClient.giveBack();
    }

    void removeStatusListener(std::shared_ptr<IStatusClient> client) override {
        const Owned flatClient(ConvertStatusClientPtr_TO_pelto_status_client_h(client));
        pelto_transfer_remove_status_listener(handle(), flatClient.get());
    }

    void initializeAfterLowPower() override { pelto_transfer_initialize_after_low_power(handle()); }

    std::string getFirmwareVersion() override {
        const Owned returned(pelto_transfer_get_firmware_version(handle()));
        return Convertpelto__string_h_TO_string(returned.get());
    }

    std::string getDriverVersion() override {
        const Owned returned(pelto_transfer_get_driver_version(handle()));
        return Convertpelto__string_h_TO_string(returned.get());
    }

    void resetBoard() override { pelto_transfer_reset_board(handle()); }
};

const pelto_transfer_callbacks_t TransferTraits::callbacks = {
    /* open_session */
    [](pelto_transfer_t* self, pelto__string_h first, pelto__string_h second, pelto__int_t value,
       pelto__int_t* out) {
        const auto implementation = TransferBridge::implementation(self);
        const std::string objectFirst = Convertpelto__string_h_TO_string(first);
        const std::string objectSecond = Convertpelto__string_h_TO_string(second);
        const int objectValue = Convertpelto__int_t_TO_int(value);
        int objectOut = 0;
        const std::shared_ptr<ISession> session =
            implementation->openSession(objectFirst, objectSecond, objectValue, objectOut);
        if (out != nullptr) *out = Convertint_TO_pelto__int_t(objectOut);
        return ConvertSessionPtr_TO_pelto_session_h(session);
    },
    /* add_status_listener */
    [](pelto_transfer_t* self, pelto__string_h name, pelto_status_client_t* client) {
        const auto implementation = TransferBridge::implementation(self);
        const std::string objectName = Convertpelto__string_h_TO_string(name);
        const auto objectClient = Convertpelto_status_client_h_TO_StatusClientPtr(client);
        implementation->addStatusListener(objectName, objectClient);
    },
    /* remove_status_listener */
    [](pelto_transfer_t* self, pelto_status_client_t* client) {
        const auto implementation = TransferBridge::implementation(self);
        const auto objectClient = Convertpelto_status_client_h_TO_StatusClientPtr(client);
        implementation->removeStatusListener(objectClient);
    },
    /* initialize_after_low_power */
    [](pelto_transfer_t* self) { TransferBridge::implementation(self)->initializeAfterLowPower(); },
    /* get_firmware_version */
    [](pelto_transfer_t* self) {
        return Convertstring_TO_pelto__string_h(TransferBridge::implementation(self)->getFirmwareVersion());
    },
    /* get_driver_version */
    [](pelto_transfer_t* self) {
        return Convertstring_TO_pelto__string_h(TransferBridge::implementation(self)->getDriverVersion());
    },
    /* reset_board */
    [](pelto_transfer_t* self) { TransferBridge::implementation(self)->resetBoard(); },
};

// Proxy creation alone: no null test and no local look-up, so the server's own
// process also talks to it through a proxy.
std::shared_ptr<ITransfer> ITransfer::Connect() {
    const Owned connected(pelto_transfer__connect());
    return TransferBridge::proxyFor(connected.get());
}

// Stub creation alone: even a TransferProxy gets a flat object of its own.
// The registration is changed before a reference is given back, so that the
// destroy callback this may run sees the new state. A release that throws has
// given its reference back all the same (owned.h): the new registration stands
// and the exception goes on.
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
