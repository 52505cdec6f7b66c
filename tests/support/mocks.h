// Mock implementations of the interfaces, for the stub side, and the mock of
// each interface by its type.
#ifndef PELTO_TESTS_SUPPORT_MOCKS_H
#define PELTO_TESTS_SUPPORT_MOCKS_H

#include <gmock/gmock.h>
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/session.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/pelto/transfer.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/pelto/transfer_info.h>
#include <vrel/iface/pelto/transfer_result.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <memory>
#include <string>
#include <utility>

namespace pelto_test {

// Gives tests gmock objects to stand in for real implementations, so that calls can be expected,
// inspected or scripted. MockOf leads from an interface type to its mock, so a template that knows
// just the interface can create one through the nested Type. The primary template has no body, so
// naming an interface without a specialization, such as ITransfer, does not compile. A mock checks
// its expectations when it is destroyed, so the last shared_ptr to let go of it decides when that
// happens.
template <class Interface>
struct MockOf;

class MockWriteChunkMonitor : public vrel::iface::pelto::IWriteChunkMonitor {
public:
    // With override, a signature changed in the interface stops the build here instead of leaving
    // a mock method that nothing calls.
    MOCK_METHOD(void, writeChunkHandled, (bool flag, int value), (override));
};
template <>
struct MockOf<vrel::iface::pelto::IWriteChunkMonitor> {
    using Type = MockWriteChunkMonitor;
};

class MockStatusClient : public vrel::iface::pelto::IStatusClient {
public:
    MOCK_METHOD(void, connected, (), (override));
    MOCK_METHOD(void, disconnected, (), (override));
};
template <>
struct MockOf<vrel::iface::pelto::IStatusClient> {
    using Type = MockStatusClient;
};

class MockBitmap : public vrel::iface::pelto::IBitmap {
public:
    // Without an action the call just drops the monitor and writeChunkHandled is not called, so a
    // test that waits for that callback has to script it.
    MOCK_METHOD(void, writeChunk, (int, int, int, std::shared_ptr<vrel::iface::pelto::IWriteChunkMonitor>), (override));
    MOCK_METHOD(void, close, (), (override));
    // The argument is a reference that may end with the call; an action that keeps it for later
    // needs a copy, as SaveArg makes.
    MOCK_METHOD(void, prepareForTransfer, (const vrel::iface::pelto::TransferInfo&), (override));
    MOCK_METHOD(void, abort, (), (override));
};
template <>
struct MockOf<vrel::iface::pelto::IBitmap> {
    using Type = MockBitmap;
};

class MockTransferClient : public vrel::iface::pelto::ITransferClient {
public:
    MOCK_METHOD(void, chunkWriteCompleted, (int), (override));
    MOCK_METHOD(void, bitmapPrepared, (std::shared_ptr<vrel::iface::pelto::IBitmap>), (override));
    MOCK_METHOD(void, transferCompleted,
                (std::shared_ptr<vrel::iface::pelto::IBitmap>, vrel::iface::pelto::TransferResult), (override));
};
template <>
struct MockOf<vrel::iface::pelto::ITransferClient> {
    using Type = MockTransferClient;
};

class MockSession : public vrel::iface::pelto::ISession {
public:
    // Without an action gmock returns a default-constructed shared_ptr, so the caller gets a null
    // bitmap.
    MOCK_METHOD(std::shared_ptr<vrel::iface::pelto::IBitmap>, createBitmap, (const vrel::iface::pelto::BitmapInfo&),
                (override));
    MOCK_METHOD(void, subscribe, (std::shared_ptr<vrel::iface::pelto::ITransferClient>), (override));
    MOCK_METHOD(void, unsubscribe, (), (override));
    MOCK_METHOD(void, close, (), (override));
};
template <>
struct MockOf<vrel::iface::pelto::ISession> {
    using Type = MockSession;
};

class MockTransfer : public vrel::iface::pelto::ITransfer {
public:
    // The last argument is an output: the caller's int stays as it was unless an action sets it,
    // such as SetArgReferee with index 3, counted from 0.
    MOCK_METHOD(std::shared_ptr<vrel::iface::pelto::ISession>, openSession,
                (const std::string&, const std::string&, int, int&), (override));
    MOCK_METHOD(void, addStatusListener, (const std::string&, std::shared_ptr<vrel::iface::pelto::IStatusClient>),
                (override));
    MOCK_METHOD(void, removeStatusListener, (std::shared_ptr<vrel::iface::pelto::IStatusClient>), (override));
    MOCK_METHOD(void, initializeAfterLowPower, (), (override));
    MOCK_METHOD(std::string, getFirmwareVersion, (), (override));
    MOCK_METHOD(std::string, getDriverVersion, (), (override));
    MOCK_METHOD(void, resetBoard, (), (override));

    // Registration is protected: a server registers itself.
    static void registerServer(std::shared_ptr<vrel::iface::pelto::ITransfer> server) {
        // The protected static is reachable because this class derives from ITransfer; tests go
        // through this wrapper.
        RegisterServer(std::move(server));
    }
    static void unregisterServer() { UnregisterServer(); }
};

}  // namespace pelto_test

#endif  // PELTO_TESTS_SUPPORT_MOCKS_H
