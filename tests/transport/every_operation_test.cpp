// Every operation of the flat lists over the transport, driven by the lists
// alone: each is called with arguments no other call uses, once with every
// handle and string set and once with them null, and what the callee receives
// (as text, flat_text.h) must be what the caller sent, byte for byte, and what
// comes back what the callee returned. Objects the callees return, and objects
// passed as arguments, are walked in turn from the side that received them, so
// a listed and carried operation is exercised without a test of its own.
//
// Both ends are in this process, on either side of a Unix socket, so that one
// journal holds what every recorder received in call order.
#include <gtest/gtest.h>
#include <pelto/transport.h>

#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "flat_text.h"
#include "recorder.h"
#include "serving.h"

namespace transport_test {
namespace {

// An out-value comes back as the callee wrote it: what it held, plus this.
constexpr pelto__int_t kOutStep = 1000;

// What the walk expects the recorders to have received, the object types it
// has walked, and what came back otherwise than sent.
class Walk {
public:
    static Walk& instance() {
        static Walk walk;
        return walk;
    }

    int nextSeed() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return ++seed_;
    }
    void expect(const std::string& entry) {
        const std::lock_guard<std::mutex> lock(mutex_);
        expected_ += entry + "\n";
    }
    void fail(const std::string& failure) {
        const std::lock_guard<std::mutex> lock(mutex_);
        failures_.push_back(failure);
    }
    // Whether `type` is walked for the first time.
    bool visit(const char* type) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return visited_.insert(type).second;
    }

    std::string expected() const { return expected_; }
    std::vector<std::string> failures() const { return failures_; }
    std::set<std::string> visited() const { return visited_; }

private:
    std::mutex mutex_;
    int seed_ = 0;
    std::string expected_;
    std::vector<std::string> failures_;
    std::set<std::string> visited_;
};

template <class H>
void walk(H* remote);

template <class Op>
std::string resultText() {
    return std::string("result of ") + lists::ObjectTraits<typename Op::Handle>::name + "." + Op::name;
}

// Answers with results the caller can tell apart, writes out-values, and walks
// the objects it is handed.
struct WalkScript {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle*, Arguments... arguments) {
        (handle(arguments), ...);
        using Result = typename Op::Result;
        if constexpr (std::is_same_v<Result, lists::String>) {
            return pelto_string__construct(resultText<Op>().c_str());
        } else if constexpr (!std::is_same_v<Result, lists::Void>) {
            return makeRecorder<typename Result::Handle, WalkScript>();
        }
    }

    template <class Argument>
    static void handle(Argument argument) {
        if constexpr (std::is_same_v<Argument, pelto__int_t*>) {
            if (argument != nullptr) *argument += kOutStep;
        } else if constexpr (std::is_pointer_v<Argument>) {
            if constexpr (HasObjectTraits<std::remove_pointer_t<Argument>>::value) {
                if (argument != nullptr) walk(argument);
            }
        }
    }

    template <class H, class = void>
    struct HasObjectTraits : std::false_type {};
    template <class H>
    struct HasObjectTraits<H, std::void_t<decltype(lists::ObjectTraits<H>::name)>> : std::true_type {};
};

// One argument as the caller sends it: pass() is the flat argument, text what
// the callee should record, check() whether what the call left is right.
template <class Kind>
struct Sent;

template <class Kind>
struct SentNumber {
    explicit SentNumber(bool) : value(Sample<lists::Int>::make(Walk::instance().nextSeed(), true)) {}
    typename Kind::Flat value;
    typename Kind::Flat pass() { return value; }
    std::string text() const { return FlatText<Kind>::of(value); }
    bool check() const { return true; }
};
template <>
struct Sent<lists::Int> : SentNumber<lists::Int> {
    using SentNumber::SentNumber;
};
template <>
struct Sent<lists::TransferResult> : SentNumber<lists::TransferResult> {
    using SentNumber::SentNumber;
};
template <>
struct Sent<lists::Bool> {
    explicit Sent(bool) : value(Sample<lists::Bool>::make(Walk::instance().nextSeed(), true)) {}
    pelto__boolean_t value;
    pelto__boolean_t pass() { return value; }
    std::string text() const { return FlatText<lists::Bool>::of(value); }
    bool check() const { return true; }
};
template <>
struct Sent<lists::IntOut> {
    explicit Sent(bool) : value(Sample<lists::Int>::make(Walk::instance().nextSeed(), true) / 2), sent(value) {}
    pelto__int_t value;
    const pelto__int_t sent;
    pelto__int_t* pass() { return &value; }
    std::string text() const { return "&" + std::to_string(sent); }
    bool check() const { return value == sent + kOutStep; }
};
template <>
struct Sent<lists::String> {
    explicit Sent(bool set) : value(set ? Sample<lists::String>::make(Walk::instance().nextSeed(), true) : nullptr) {}
    ~Sent() { pelto_string__destruct(value); }
    Sent(const Sent&) = delete;
    Sent& operator=(const Sent&) = delete;
    pelto__string_h value;
    pelto__string_h pass() { return value; }
    std::string text() const { return hexOf(value); }
    bool check() const { return true; }
};
// A value handle is never null in the flat interface: the second call sends
// one with its optional fields absent instead.
template <class H>
struct Sent<lists::Value<H>> {
    explicit Sent(bool set) : value(sampleValue<H>(Walk::instance().nextSeed(), set)) {}
    ~Sent() { lists::ValueTraits<H>::removeRef(value); }
    Sent(const Sent&) = delete;
    Sent& operator=(const Sent&) = delete;
    H* value;
    H* pass() { return value; }
    std::string text() const { return valueText(value); }
    bool check() const { return true; }
};
template <class H>
struct Sent<lists::Object<H>> {
    explicit Sent(bool set) : object(set ? makeRecorder<H, WalkScript>() : nullptr) {}
    ~Sent() {
        if (object != nullptr) lists::ObjectTraits<H>::removeRef(object);
    }
    Sent(const Sent&) = delete;
    Sent& operator=(const Sent&) = delete;
    H* object;
    H* pass() { return object; }
    std::string text() const { return FlatText<lists::Object<H>>::of(object); }
    bool check() const { return true; }
};

template <class Op, class... A>
void call(typename Op::Handle* remote, bool set, lists::List<A...>) {
    const std::string name = std::string(lists::ObjectTraits<typename Op::Handle>::name) + "." + Op::name;
    std::tuple<Sent<A>...> sent((static_cast<void>(sizeof(A)), set)...);
    std::string entry = std::string(Op::name) + "(";
    std::apply(
        [&](auto&... each) {
            [[maybe_unused]] const char* separator = "";
            ((entry += separator, separator = ",", entry += each.text()), ...);
        },
        sent);
    Walk::instance().expect(entry + ")");

    using Result = typename Op::Result;
    if constexpr (std::is_same_v<Result, lists::Void>) {
        std::apply([&](auto&... each) { Op::function(remote, each.pass()...); }, sent);
    } else {
        auto result = std::apply([&](auto&... each) { return Op::function(remote, each.pass()...); }, sent);
        if constexpr (std::is_same_v<Result, lists::String>) {
            if (hexOf(result) != hexOf(resultText<Op>().c_str()))
                Walk::instance().fail(name + " returned " + hexOf(result));
            pelto_string__destruct(result);
        } else {
            if (result == nullptr) {
                Walk::instance().fail(name + " returned null");
            } else {
                walk(result);
                lists::ObjectTraits<typename Result::Handle>::removeRef(result);
            }
        }
    }
    std::apply(
        [&](auto&... each) {
            if (!(each.check() && ...)) Walk::instance().fail(name + " left an out-value otherwise than written");
        },
        sent);
}

template <class H, class... Ops>
void callEach(H* remote, lists::List<Ops...>) {
    ((call<Ops>(remote, true, typename Ops::Arguments{}), call<Ops>(remote, false, typename Ops::Arguments{})), ...);
}

// Each operation of H on `remote`, once per object type.
template <class H>
void walk(H* remote) {
    if (!Walk::instance().visit(lists::ObjectTraits<H>::name)) return;
    callEach(remote, typename lists::ObjectTraits<H>::Operations{});
}

TEST(EveryOperation, ArrivesAsSentAndReturnsWhatTheCalleeGave) {
    {
        TemporaryFolder folder;
        const std::string address = "unix:" + folder.path("board");
        auto* const served = makeRecorder<pelto_transfer_t, WalkScript>();
        pelto_transport_server_t* const server = pelto_transport_serve(address.c_str(), served);
        pelto_transfer__remove_ref(served);
        ASSERT_NE(server, nullptr);
        pelto_transport_client_t* const client = pelto_transport_connect(address.c_str(), 5000);
        ASSERT_NE(client, nullptr);
        pelto_transfer_t* const transfer = pelto_transport_client_transfer(client);
        walk(transfer);
        pelto_transfer__remove_ref(transfer);
        pelto_transport_disconnect(client);
        pelto_transport_server_stop(server);
    }
    EXPECT_EQ(FlatJournal::instance().take(), Walk::instance().expected());
    EXPECT_EQ(Walk::instance().failures(), std::vector<std::string>{});

    std::set<std::string> listed;
#define PELTO_TEST_OBJECT_NAME(x, ...) listed.insert(#x);
    PELTO_OBJECT_TYPES(PELTO_TEST_OBJECT_NAME)
#undef PELTO_TEST_OBJECT_NAME
    EXPECT_EQ(Walk::instance().visited(), listed) << "an object type that no result or argument reaches";
}

}  // namespace
}  // namespace transport_test
