// Mock implementations of the interfaces, for the stub side.
#ifndef PELTO_TESTS_INTERFACES_MOCKS_H
#define PELTO_TESTS_INTERFACES_MOCKS_H

#include <gmock/gmock.h>
#include <vrel/iface/pelto/bitmap.h>
#include <vrel/iface/pelto/session.h>
#include <vrel/iface/pelto/status_client.h>
#include <vrel/iface/pelto/transfer.h>
#include <vrel/iface/pelto/transfer_client.h>
#include <vrel/iface/pelto/write_chunk_monitor.h>

#include <memory>
#include <string>

namespace pelto_test {

using namespace vrel::iface::pelto;

// Mostly passed about as an argument in the tests, where its identity and use count matter more
// than its calls.
class MockWriteChunkMonitor : public IWriteChunkMonitor {
public:
    MOCK_METHOD(void, writeChunkHandled, (bool flag, int value), (override));
};

// Neither method has arguments, so a test can check only how often and in what order they are
// called.
class MockStatusClient : public IStatusClient {
public:
    MOCK_METHOD(void, connected, (), (override));
    MOCK_METHOD(void, disconnected, (), (override));
};

// Serves both as the implementation behind a flat handle and as a plain argument or result, where
// NiceMock keeps unexpected calls quiet.
class MockBitmap : public IBitmap {
public:
    MOCK_METHOD(void, writeChunk, (int, int, int, std::shared_ptr<IWriteChunkMonitor>), (override));
    MOCK_METHOD(void, close, (), (override));
    MOCK_METHOD(void, prepareForTransfer, (const TransferInfo&), (override));
    MOCK_METHOD(void, abort, (), (override));
};

// Bitmaps arrive as shared pointers, which matchers compare by address; an empty pointer is a
// valid argument.
class MockTransferClient : public ITransferClient {
public:
    MOCK_METHOD(void, chunkWriteCompleted, (int), (override));
    MOCK_METHOD(void, bitmapPrepared, (std::shared_ptr<IBitmap>), (override));
    // The result is matched as an enum value, so a number cast to TransferResult can be expected
    // as well as a named one.
    MOCK_METHOD(void, transferCompleted, (std::shared_ptr<IBitmap>, TransferResult), (override));
};

class MockSession : public ISession {
public:
    // Without an action gMock returns a default-constructed value, here an empty pointer, so a
    // test that needs a bitmap must set Return.
    MOCK_METHOD(std::shared_ptr<IBitmap>, createBitmap, (const BitmapInfo&), (override));
    MOCK_METHOD(void, subscribe, (std::shared_ptr<ITransferClient>), (override));
    MOCK_METHOD(void, unsubscribe, (), (override));
    MOCK_METHOD(void, close, (), (override));
};

// Besides the mocked methods it opens the protected registration calls to tests, which is possible
// because it derives from ITransfer.
class MockTransfer : public ITransfer {
public:
    // The last parameter is a reference the implementation may write to; the mock leaves it
    // unchanged unless an action sets it.
    MOCK_METHOD(std::shared_ptr<ISession>, openSession,
                (const std::string&, const std::string&, int, int&), (override));
    MOCK_METHOD(void, addStatusListener, (const std::string&, std::shared_ptr<IStatusClient>), (override));
    MOCK_METHOD(void, removeStatusListener, (std::shared_ptr<IStatusClient>), (override));
    MOCK_METHOD(void, initializeAfterLowPower, (), (override));
    MOCK_METHOD(std::string, getFirmwareVersion, (), (override));
    MOCK_METHOD(std::string, getDriverVersion, (), (override));
    MOCK_METHOD(void, resetBoard, (), (override));

    // Registration is protected: a server registers itself.
    static void registerServer(std::shared_ptr<ITransfer> server) { RegisterServer(std::move(server)); }
    // Takes no argument, so the caller does not say which server it means.
    static void unregisterServer() { UnregisterServer(); }
};

}  // namespace pelto_test

#endif  // PELTO_TESTS_INTERFACES_MOCKS_H
