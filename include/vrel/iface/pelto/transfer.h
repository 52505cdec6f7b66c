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

    // The strings and integers of every operation belong to the service: the
    // library passes them unchanged, and the server gives them their meaning.
    // What each means on the example board (examples/board/board.h), as the
    // README's example uses them, is said with each operation.

    // Opens a session for a job. On the example board, as in the README's
    // openSession("client", "job 42", 1, sessionNumber): `first` is the
    // client's name (the board counts everything per client name), `second`
    // the job's name, `value` the session's priority (0, the lowest, to 9;
    // another value is refused), and `out` the session number the board gives
    // (1, 2, ...). A refused session is empty, with `out` 0; the board refuses
    // every session in low power, until initializeAfterLowPower.
    //
    // Through a proxy, `out` is written on every return, and what it held
    // before is not passed on: it becomes what the implementation left in its
    // out-value, which starts at 0, or 0 when the call reached no
    // implementation (no server, a lost connection), where the flat function
    // leaves its out-value untouched.
    virtual std::shared_ptr<ISession> openSession(const std::string& first, const std::string& second, int value,
                                                  int& out) = 0;
    // Adds a listener of the board's status. On the example board `name` is
    // the client's name, as given to openSession, and the listener hears
    // connected() before this returns, then disconnected() and connected()
    // around every resetBoard, until it is removed.
    virtual void addStatusListener(const std::string& name, std::shared_ptr<IStatusClient> client) = 0;
    // Removes a listener added before; once it returns, the listener hears
    // nothing more. The example board does nothing for a listener it does not
    // know.
    virtual void removeStatusListener(std::shared_ptr<IStatusClient> client) = 0;
    // Wakes the board from low power; the example board starts in low power
    // and refuses sessions until then.
    virtual void initializeAfterLowPower() = 0;
    // The versions of the board's firmware and driver, as text.
    virtual std::string getFirmwareVersion() = 0;
    virtual std::string getDriverVersion() = 0;
    // Resets the board. On the example board a session whose transfer failed
    // with TRANSFERRESULT_FAILED_RESET_REQUIRED transfers again after it, and
    // every status listener hears disconnected() and then connected().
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
