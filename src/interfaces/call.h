// The one way a call crosses the flat boundary, in either direction: a proxy
// method calls its flat function (ProxyBase::call), and the flat layer calls an
// implementation's method through a stub callback (CallbackTable). Both are
// driven by the operation's entry in <pelto/common_lists.h>: its flat function,
// its callback slot and the kinds of its arguments and result.
//
// A proxy method, bridge::call:
//  1. converts the arguments to flat form in argument order, each owned from
//     the moment it exists (an out integer is a flat local that starts at 0);
//  2. calls the flat function with the proxy's handle first;
//  3. gives back what step 1 made, in argument order;
//  4. stores the out values in the caller's out-parameters;
//  5. converts the result, then gives back the returned reference or string.
// If a step throws, what is still owned is given back on the way out, the
// latest first.
//
// A stub callback, bridge::Callback:
//  1. finds the implementation behind the handle and keeps it for the call;
//  2. converts the flat arguments in argument order, borrowing them (an out
//     integer is a local that starts at 0);
//  3. calls the method on the implementation, handing the converted arguments
//     over: an interface pointer is moved into its by-value parameter, which
//     goes when the method returns, so the call copies no pointer;
//  4. writes the out values through the flat out-pointers that are not null;
//  5. converts the result; its reference or string passes to the flat caller.
// The result, the converted arguments (the latest first) and the
// implementation then go, in that order.
#ifndef PELTO_SRC_INTERFACES_CALL_H
#define PELTO_SRC_INTERFACES_CALL_H

#include <pelto/common.h>
#include <pelto/common_lists.h>

#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/owned.h"
#include "bridge/bridge.h"
#include "conversions/kinds.h"

namespace vrel::iface::pelto {

// The flat service operations by name, for the proxies and callback tables.
namespace op = ::pelto::lists::operation;

namespace bridge {

template <class Kind>
using Convert = conversions::Convert<Kind>;

// Whether a C++ parameter or result type is what the kind crosses as: an out
// integer is an int&, every other kind its object type, by value or by
// reference to const.
template <class Kind, class Type>
constexpr bool crossesAs = std::is_same_v<std::decay_t<Type>, typename Convert<Kind>::Object>;
template <class Type>
constexpr bool crossesAs<lists::IntOut, Type> = std::is_same_v<Type, int&>;
template <class Type>
constexpr bool crossesAs<lists::Void, Type> = std::is_void_v<Type>;

// ---- arguments ------------------------------------------------------------------

// A proxy method's argument in flat form, owned until it is given back.
template <class Kind>
class ProxyArgument {
public:
    template <class Object>
    explicit ProxyArgument(const Object& object) : flat_(Convert<Kind>::toFlat(object)) {
        static_assert(crossesAs<Kind, const Object&>,
                      "the proxy method passes an argument that does not cross as its kind: pass the type that "
                      "Convert<Kind> takes (conversions/kinds.h)");
    }

    typename Kind::Flat get() const { return flat_.get(); }
    void giveBack() { flat_.reset(); }
    void store() {}

private:
    Owned<typename Kind::Flat> flat_;
};

template <>
class ProxyArgument<lists::IntOut> {
public:
    explicit ProxyArgument(int& out) : out_(out) {}

    pelto__int_t* get() { return &flat_; }
    void giveBack() {}
    void store() { out_ = Convert<lists::Int>::toObject(flat_); }

private:
    pelto__int_t flat_ = 0;
    int& out_;
};

// A stub callback's argument in object form; the flat argument stays the
// caller's. get() hands it over to the call, once: a by-value parameter (an
// interface pointer) is moved into, a reference to const binds to it.
template <class Kind>
class StubArgument {
public:
    explicit StubArgument(typename Kind::Flat flat) : object_(Convert<Kind>::toObject(flat)) {}

    typename Convert<Kind>::Object&& get() { return std::move(object_); }
    void store() {}

private:
    typename Convert<Kind>::Object object_;
};

template <>
class StubArgument<lists::IntOut> {
public:
    explicit StubArgument(pelto__int_t* out) : out_(out) {}

    int& get() { return object_; }
    void store() {
        if (out_ != nullptr) *out_ = Convert<lists::Int>::toFlat(object_);
    }

private:
    int object_ = 0;
    pelto__int_t* const out_;
};

// The arguments of one call in order, where a std::tuple would leave the order
// of construction to the library: each is made from its source after the one
// before it, and destroyed before it.
template <template <class> class Argument, class... Kinds>
class Arguments;

template <template <class> class Argument>
class Arguments<Argument> {
public:
    Arguments() = default;

    void giveBack() {}
    void store() {}
    template <class Call, class... Converted>
    decltype(auto) apply(Call&& call, Converted&&... converted) {
        return std::forward<Call>(call)(std::forward<Converted>(converted)...);
    }
};

template <template <class> class Argument, class First, class... Rest>
class Arguments<Argument, First, Rest...> {
public:
    template <class Source, class... Sources>
    explicit Arguments(Source&& first, Sources&&... rest)
        : first_(std::forward<Source>(first)), rest_(std::forward<Sources>(rest)...) {}

    void giveBack() {
        first_.giveBack();
        rest_.giveBack();
    }
    void store() {
        first_.store();
        rest_.store();
    }
    // Calls call with the converted arguments, after those given.
    template <class Call, class... Converted>
    decltype(auto) apply(Call&& call, Converted&&... converted) {
        return rest_.apply(std::forward<Call>(call), std::forward<Converted>(converted)..., first_.get());
    }

private:
    Argument<First> first_;
    Arguments<Argument, Rest...> rest_;
};

template <template <class> class Argument, class KindList>
struct ArgumentsOf;
template <template <class> class Argument, class... Kinds>
struct ArgumentsOf<Argument, lists::List<Kinds...>> {
    using Type = Arguments<Argument, Kinds...>;
};

// ---- proxies --------------------------------------------------------------------

// A proxy method: the steps at the top of this file.
template <class Operation, class... Objects>
auto call(typename Operation::Handle* self, Objects&&... objects) {
    static_assert(sizeof...(Objects) == Operation::Arguments::size,
                  "the proxy method passes another number of arguments than the operation's list entry has: pass "
                  "one per argument kind after the handle");
    using Result = typename Operation::Result;
    typename ArgumentsOf<ProxyArgument, typename Operation::Arguments>::Type flat(std::forward<Objects>(objects)...);
    if constexpr (std::is_same_v<Result, lists::Void>) {
        flat.apply(Operation::function, self);
        flat.giveBack();
        flat.store();
    } else {
        Owned<typename Result::Flat> returned(flat.apply(Operation::function, self));
        flat.giveBack();
        flat.store();
        auto result = Convert<Result>::toObject(returned.get());
        returned.reset();
        return result;
    }
}

// The base of every proxy class: the one field, the handle, on which the proxy
// owns one reference, and the generic call. Proxies are made only by
// Bridge::proxyFor.
template <class HandleType>
class ProxyBase : public virtual InterfaceOf<HandleType>::Type {
public:
    using Handle = HandleType;

    explicit ProxyBase(Handle* handle) : handle_(handle) { lists::ObjectTraits<Handle>::addRef(handle); }
    ~ProxyBase() override { Bridge<Handle>::proxyDestroyed(handle_); }

    ProxyBase(const ProxyBase&) = delete;
    ProxyBase& operator=(const ProxyBase&) = delete;

    Handle* handle() const noexcept { return handle_; }

protected:
    // The operation's flat function on this proxy's handle.
    template <class Operation, class... Objects>
    auto call(Objects&&... objects) const {
        static_assert(std::is_same_v<typename Operation::Handle, Handle>,
                      "call<> names an operation of another flat type: name one of this proxy's own");
        return bridge::call<Operation>(handle_, std::forward<Objects>(objects)...);
    }

private:
    Handle* const handle_;
};

// ---- stubs ----------------------------------------------------------------------

template <class Method>
struct MethodOf;
template <class Class, class Return, class... Parameters>
struct MethodOf<Return (Class::*)(Parameters...)> {
    using Interface = Class;
    using Result = Return;
    template <class... Kinds>
    static constexpr bool takes() {
        if constexpr (sizeof...(Kinds) != sizeof...(Parameters)) {
            return false;
        } else {
            return (crossesAs<Kinds, Parameters> && ...);
        }
    }
};

// The stub callback of Operation that calls Method: the steps at the top of
// this file. Relied on: the flat layer calls it only with the handle of a flat
// object built here for this interface (Bridge::implementation).
template <class Operation, auto Method, class KindList = typename Operation::Arguments>
struct Callback;

template <class Operation, auto Method, class... Kinds>
struct Callback<Operation, Method, lists::List<Kinds...>> {
    using Handle = typename Operation::Handle;
    using Result = typename Operation::Result;

    using Signature = MethodOf<decltype(Method)>;
    static_assert(std::is_same_v<typename Signature::Interface, typename InterfaceOf<Handle>::Type>,
                  "on<> binds a method of another interface: bind one of the interface its flat type stands for");
    static_assert(Signature::template takes<Kinds...>(),
                  "the method's parameters do not match the operation's argument kinds: declare them as "
                  "Convert<Kind> gives them (conversions/kinds.h)");
    static_assert(crossesAs<Result, typename Signature::Result>,
                  "the method's result does not match the operation's result kind: declare it as Convert<Kind> "
                  "gives it (conversions/kinds.h)");

    static typename Result::Flat call(Handle* self, typename Kinds::Flat... flat) {
        const auto implementation = Bridge<Handle>::implementation(self);
        Arguments<StubArgument, Kinds...> objects(flat...);
        const auto invoke = [&](auto&&... object) -> decltype(auto) {
            return ((*implementation).*Method)(std::forward<decltype(object)>(object)...);
        };
        if constexpr (std::is_same_v<Result, lists::Void>) {
            objects.apply(invoke);
            objects.store();
        } else {
            const auto result = objects.apply(invoke);
            objects.store();
            return Convert<Result>::toFlat(result);
        }
    }
};

// A callback table, built entry by entry with the operation named beside the
// method it calls, so that two entries of the same signature cannot trade
// places unseen. table() compiles only once every slot is set, each once.
template <class Handle, class... Set>
class CallbackTable {
    using Listed = lists::ObjectTraits<Handle>;
    using Table = typename Listed::Callbacks;

public:
    constexpr CallbackTable() = default;
    constexpr explicit CallbackTable(const Table& table) : table_(table) {}

    template <class Operation, auto Method>
    constexpr CallbackTable<Handle, Set..., Operation> on() const {
        static_assert(std::is_same_v<typename Operation::Handle, Handle>,
                      "on<> names an operation of another flat type: name one of this table's own");
        static_assert(!(std::is_same_v<Operation, Set> || ...), "on<> names an operation twice: bind each once");
        Table table = table_;
        table.*Operation::callback = &Callback<Operation, Method>::call;
        return CallbackTable<Handle, Set..., Operation>(table);
    }

    constexpr Table table() const {
        static_assert(sizeof...(Set) == Listed::Operations::size,
                      "the callback table leaves out an operation of its flat type's list: add "
                      ".on<operation, &Interface::method>() for it, and the method to the interface");
        return table_;
    }

private:
    Table table_{};
};

}  // namespace bridge
}  // namespace vrel::iface::pelto

#endif  // PELTO_SRC_INTERFACES_CALL_H
