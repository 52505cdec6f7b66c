// A board for the two-process tests: a transfer server written against the
// object interface, whose every operation records itself, with its arguments
// as text, and calls back the way a real board does.
//
//   openSession        out = value + 1; value kSlowSession waits 30 s first,
//                      kFailingSession throws, kHeldSession waits until
//                      resetBoard is called (10 s at most)
//   session close      hands the last bitmap it made back to its subscriber:
//                      transferCompleted(bitmap, TRANSFERRESULT_OK)
//   openSession        value kTellDisconnected first tells the listener
//                      disconnected(), as a board going away would
//   addStatusListener  calls connected() before it returns
//   removeStatusListener  calls disconnected() from a board thread
//   getFirmwareVersion every byte from 1 to 255
//   getDriverVersion   the journal so far, its entries each ending in '\n'
//   writeChunk         monitor->writeChunkHandled(first is even, first + second
//                      + third), then the subscriber's chunkWriteCompleted(first)
//   prepareForTransfer a board thread calls the subscriber's bitmapPrepared and
//                      transferCompleted(FAILED_RESET_REQUIRED) while the
//                      caller waits
// Objects it is handed are recorded by the class of their proxy; an object
// destroyed records "~Session" or "~Bitmap".
#ifndef PELTO_TESTS_TRANSPORT_BOARD_H
#define PELTO_TESTS_TRANSPORT_BOARD_H

#include <vrel/iface/pelto/transfer.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace transport_test {

inline constexpr int kSlowSession = -1;
inline constexpr int kFailingSession = -2;
inline constexpr int kHeldSession = -3;
inline constexpr int kTellDisconnected = -4;
inline constexpr int kPausedSession = -5;

std::string allBytes();  // bytes 1 to 255, in order

// The class of an object without its namespace ("SessionProxy"), or "null".
std::string className(const void* object, const std::type_info& type);
template <class T>
std::string classOf(const std::shared_ptr<T>& object) {
    return object ? className(object.get(), typeid(*object)) : "null";
}

class Journal {
public:
    void add(std::string entry);
    std::string take();  // every entry so far, each ending in '\n'

private:
    std::mutex mutex_;
    std::string text_;
};

class Board final : public vrel::iface::pelto::ITransfer {
public:
    explicit Board(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

    static void publish(std::shared_ptr<Board> board) { RegisterServer(std::move(board)); }
    static void withdraw() { UnregisterServer(); }

    std::shared_ptr<vrel::iface::pelto::ISession> openSession(const std::string& first, const std::string& second,
                                                              int value, int& out) override;
    void addStatusListener(const std::string& name, std::shared_ptr<vrel::iface::pelto::IStatusClient> client) override;
    void removeStatusListener(std::shared_ptr<vrel::iface::pelto::IStatusClient> client) override;
    void initializeAfterLowPower() override;
    std::string getFirmwareVersion() override;
    std::string getDriverVersion() override;
    void resetBoard() override;

private:
    std::shared_ptr<Journal> journal_;
    std::mutex mutex_;
    std::condition_variable reset_;
    long resets_ = 0;
    std::shared_ptr<vrel::iface::pelto::IStatusClient> listener_;
};

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_BOARD_H
