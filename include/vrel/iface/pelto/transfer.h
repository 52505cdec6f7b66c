// ITransfer: the entry point of the board-transfer service.
#ifndef VREL_IFACE_PELTO_TRANSFER_H
#define VREL_IFACE_PELTO_TRANSFER_H

#include <pelto/common.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/session.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/reference.h>

#include <memory>
#include <string>

namespace vrel::iface::pelto {

class PELTO_API ITransfer : public IReference {
public:
    ~ITransfer() override;

    // The strings and integers belong to the service; they pass unchanged.
    // Through a proxy, `out` is written on every return, and what it held
    // before is not passed on: it becomes what the implementation left in its
    // out-value, which starts at 0, or 0 when the call reached no
    // implementation (no server, a lost connection), where the flat function
    // leaves its out-value untouched.
    virtual std::shared_ptr<ISession> openSession(const std::string& first, const std::string& second, int value,
                                                  int& out) = 0;
    virtual void addStatusListener(const std::string& name, std::shared_ptr<IStatusClient> client) = 0;
    virtual void removeStatusListener(std::shared_ptr<IStatusClient> client) = 0;
    virtual void initializeAfterLowPower() = 0;
    virtual std::string getFirmwareVersion() = 0;
    virtual std::string getDriverVersion() = 0;
    virtual void resetBoard() = 0;

    // A proxy of the transfer server that the flat layer connects to; a proxy
    // also in the server's own process, and of a server in another process
    // once pelto.transport has connected to it. Never empty: with no server
    // registered or connected, it is a proxy of a flat object whose operations
    // do nothing, and every call returns at once with the defaults (no
    // session, empty strings, out = 0), with no report. Calls on a server whose
    // connection is lost return the same defaults (the transport reports the
    // loss once).
    static std::shared_ptr<ITransfer> Connect();

protected:
    // Publishes the server's implementation to the flat layer until
    // UnregisterServer. One server per process: registering another gives back
    // the one it replaces. An empty pointer registers nothing.
    static void RegisterServer(std::shared_ptr<ITransfer> server);
    // Withdraws the registered server; its flat object ends when the flat
    // layer's last reference goes. Does nothing when none is registered.
    static void UnregisterServer();
};

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_TRANSFER_H
