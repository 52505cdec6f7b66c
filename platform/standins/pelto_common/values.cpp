// Curves and the six value types of the in-process pelto.common.
//
// Each value type is a plain C++ struct made from its field list in
// <pelto/common_lists.h> (PELTO_FIELDS_<type>); its members, comparisons and
// every flat function are generated from that list. A handle is the struct plus
// an atomic reference count. Nested values and curves are held by value, so a
// value owns no handles.
//
// A value is like an int: any number of threads may read it at once, but a setter
// needs the caller's exclusion against every other use of the same value.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal.h"

namespace pelto::standin::values {

namespace lists = ::pelto::lists;

// The entries decide which indexes can be read or written and how curves compare. The reported
// length is kept apart from them so that a test curve can claim a length it does not have.
struct Curve {
    std::vector<pelto_color_channel_value_t> entries;
    pelto__int_t reportedLength = 0;  // what __get_length says: the entry count but for test curves

    bool contains(pelto__int_t index) const {
        // Checks against the real entry count, never reportedLength, so an index that a test curve
        // merely claims to have is still out of range. The sign is tested before the cast to an
        // unsigned type.
        return index >= 0 && static_cast<std::size_t>(index) < entries.size();
    }
};
// Curves compare by their entries.
inline bool operator==(const Curve& a, const Curve& b) { return a.entries == b.entries; }
// Lexicographic: the first differing entry decides, and a curve that is a prefix of another comes
// before it, so {1, 2} is less than {1, 2, 0}. reportedLength plays no part here or in equality.
inline bool operator<(const Curve& a, const Curve& b) { return a.entries < b.entries; }

// What a field of each kind is stored as. A nested value is its struct, held
// by value (each struct below adds its own entry).
template <class Kind>
struct Stored;
template <>
struct Stored<lists::Int> {
    using type = pelto__int_t;
};
template <>
struct Stored<lists::Bool> {
    using type = bool;  // true or false, whatever non-zero byte was given
};
template <>
struct Stored<lists::String> {
    using type = std::string;
};
template <>
struct Stored<lists::Curve> {
    using type = Curve;
};
template <class Kind>
using StoredOf = typename Stored<Kind>::type;

// An optional field is wrapped in std::optional, so being absent is distinct from holding the
// default value; a required field is stored bare.
template <class Kind, lists::Presence presence>
using Member = std::conditional_t<presence == lists::Presence::Optional,
                                  std::optional<StoredOf<Kind>>, StoredOf<Kind>>;

// The empty braces give every member a defined start: integers 0, booleans false, strings and
// curves empty, optional fields absent.
#define PELTO_MEMBER(x, name, K, P) Member<lists::K, lists::Presence::P> name{};
// Expands to one statement per field inside operator==, leaving at the first difference. The
// generated function ends with return true for the case where no field differed.
#define PELTO_EQUAL(x, name, K, P) \
    if (!(a.name == b.name)) return false;
// std::optional orders an absent value before a present one.
#define PELTO_LESS(x, name, K, P)     \
    if (a.name < b.name) return true; \
    if (b.name < a.name) return false;

// Fields are compared in list order, so reordering a field list changes the result of less_than.
// With two integer fields, (1, 5) is less than (2, 0) because the first field decides; for (1, 5)
// against (1, 3) the first fields tie, and the second returns false. The Stored entry comes after
// the struct, which lets later structs hold this one by value.
#define PELTO_DEFINE_STRUCT(x, Type)                       \
    struct Type {                                          \
        PELTO_FIELDS_##x(PELTO_MEMBER)                     \
    };                                                     \
    inline bool operator==(const Type& a, const Type& b) { \
        PELTO_FIELDS_##x(PELTO_EQUAL) return true;         \
    }                                                      \
    inline bool operator<(const Type& a, const Type& b) {  \
        PELTO_FIELDS_##x(PELTO_LESS) return false;         \
    }                                                      \
    template <>                                            \
    struct Stored<lists::Value<pelto_##x##_t>> {           \
        using type = Type;                                 \
    };

// Expansion order matters: a type that is nested in another must come earlier in
// PELTO_VALUE_TYPES, since its struct and its Stored entry have to exist before a member can use
// them.
PELTO_VALUE_TYPES(PELTO_DEFINE_STRUCT)

}  // namespace pelto::standin::values

namespace pelto::standin {

// A curve or value handle: the header and the data.
template <class Self, class Data>
struct Counted : Header {
    // Taken from the handle struct itself through the Self parameter, so the type given to the
    // header and the type used for live counts cannot differ.
    static constexpr HandleType kHandleType = HandleTypeOf<Self>::handleType;

    // Takes the data by value and moves it in, so a caller with a temporary pays for no copy of
    // the vectors and strings.
    explicit Counted(Data initial) : Header(kHandleType), data(std::move(initial)) {}

    Data data;
};

}  // namespace pelto::standin

// Inherits the constructor taking the data, which newHandle calls. It stands at global scope,
// outside the namespaces, as do the value handles below.
struct pelto_curve : pelto::standin::Counted<pelto_curve, pelto::standin::values::Curve> {
    using Counted::Counted;
};

// Makes the handle struct of one value type, with the same layout scheme as pelto_curve: header
// first, then the plain struct.
#define PELTO_DEFINE_HANDLE(x, Type)                                                      \
    struct pelto_##x : pelto::standin::Counted<pelto_##x, pelto::standin::values::Type> { \
        using Counted::Counted;                                                           \
    };
PELTO_VALUE_TYPES(PELTO_DEFINE_HANDLE)

namespace pelto::standin {
namespace {

// The way curve and value handles are created here, so that each is counted. The count goes up
// only after construction, so an exception from the allocation leaves it unchanged. The caller
// receives the handle and must release it with the matching __remove_ref.
template <class Handle>
Handle* newHandle(decltype(Handle::data) data) {
    auto* const handle = new Handle(std::move(data));
    countNew(Handle::kHandleType);
    return handle;
}

// Ignores null. dropRef tells whether this was the last reference; only then is the handle deleted
// and counted as freed.
template <class Handle>
void removeRef(Handle* handle, const char* function) {
    if (handle == nullptr) return;
    if (dropRef(handle, function)) {
        delete handle;
        // kHandleType is a static constant, so it can still be used after the delete.
        countFreed(Handle::kHandleType);
    }
}

// Leads back from a data struct to its handle struct. Io needs it because a field is declared by
// its data type, while the flat interface passes handles.
template <class Data>
struct HandleOf;
template <>
struct HandleOf<values::Curve> {
    using type = pelto_curve;
};
#define PELTO_HANDLE_OF(x, Type)    \
    template <>                     \
    struct HandleOf<values::Type> { \
        using type = pelto_##x;     \
    };
// Must be expanded before Io is used for a nested value, whose In and Out types are looked up
// here.
PELTO_VALUE_TYPES(PELTO_HANDLE_OF)

// How a stored field crosses the flat interface: In is the setter's argument, Out
// what the getter writes, isHandle whether the journal records the argument.
// The default is for curves and nested values: a setter copies the data of the
// handle it borrows, a getter writes a new handle on a copy.
template <class T>
struct Io {
    using In = typename HandleOf<T>::type*;
    using Out = In;
    static constexpr bool isHandle = true;

    // Returns a reference into the borrowed handle, and the setter copies from it at once. No
    // reference is taken, so the caller still owns its handle and may release it after the call.
    static const T& in(In handle, const char* function) {
        // There is no default for a null curve or nested value, so this reports and aborts, unlike
        // a null string.
        if (PELTO_UNLIKELY(handle == nullptr)) contractViolation(function, "null handle argument");
        checkHandleType(handle, function);
        return handle->data;
    }
    // Because the new handle holds a copy, changing it does not change the value it was read from;
    // a caller must pass it back through the setter. The caller also has to release it.
    static Out out(const T& data) { return newHandle<typename HandleOf<T>::type>(data); }
};

template <>
struct Io<pelto__int_t> {
    using In = pelto__int_t;
    using Out = pelto__int_t;
    static constexpr bool isHandle = false;
    static pelto__int_t in(In value, const char*) { return value; }
    static Out out(pelto__int_t value) { return value; }
};

template <>
struct Io<bool> {
    using In = pelto__boolean_t;
    using Out = pelto__boolean_t;
    static constexpr bool isHandle = false;
    // Normalised on the way in: an argument of 2 is stored as true and read back as 1, so values
    // set with 1 and 2 compare equal.
    static bool in(In value, const char*) { return value != 0; }
    static Out out(bool value) { return value ? 1 : 0; }
};

// A null string argument is taken as the empty string, as pelto_string__construct does.
template <>
struct Io<std::string> {
    using In = pelto__string_h;
    using Out = pelto__string_h;
    static constexpr bool isHandle = true;
    // Copies the characters, so the caller keeps its string and must still free it.
    static std::string in(In text, const char*) { return text != nullptr ? text : ""; }
    // Each read allocates a fresh string for the caller, to be freed with pelto_string__destruct.
    // The copy is made through a C string, so it ends at the first null character.
    static Out out(const std::string& text) { return newString(text.c_str()); }
};

// The journal records a setter's argument only when it is a handle or a string.
template <class T>
[[gnu::noinline, gnu::cold]] void enterSetter(const char* function, const void* value,
                                              typename Io<T>::In argument) {
    // Decides the length of the journal entry: a string or nested-value setter records two flags,
    // as in "(h,null)", and an integer or boolean setter records only the value's own, as in
    // "(h)".
    if constexpr (Io<T>::isHandle) {
        enterSlow(function, {value, argument});
    } else {
        static_cast<void>(argument);
        enterSlow(function, {value});
    }
}

}  // namespace
}  // namespace pelto::standin

using namespace pelto::standin;

// A macro rather than a function so that __func__ names the flat setter it is expanded in; that
// name is what the journal records and what failNextCall is matched against. With no hook bits set
// it costs one relaxed load.
#define PELTO_ENTRY_SETTER(T, value, argument)                            \
    do {                                                                  \
        if (PELTO_UNLIKELY(hooks.load(std::memory_order_relaxed) != 0)) { \
            enterSetter<T>(__func__, value, argument);                    \
        }                                                                 \
    } while (false)

// ---- curves -----------------------------------------------------------------

pelto_curve_t* pelto_curve__construct(pelto__int_t length) {
    PELTO_ENTRY_NO_HANDLES();
    // A negative length is treated as zero, which also keeps the cast to size_t from turning it
    // into a huge allocation. A length of 3 gives three entries of 0; a length of -3 gives an
    // empty curve that reports 0.
    const pelto__int_t size = length > 0 ? length : 0;
    return newHandle<pelto_curve>(values::Curve{
        std::vector<pelto_color_channel_value_t>(static_cast<std::size_t>(size)), size});
}

void pelto_curve__add_ref(pelto_curve_t* curve) {
    PELTO_ENTRY(curve);
    addRef(curve, __func__);
}

void pelto_curve__remove_ref(pelto_curve_t* curve) {
    PELTO_RELEASE(curve, removeRef(curve, __func__));
}

pelto__int_t pelto_curve__get_length(pelto_curve_t* curve) {
    PELTO_ENTRY(curve);
    PELTO_REQUIRE(curve);
    // Answers with the stored number rather than entries.size(), which is how a curve from
    // makeCurveReportingLength can report another length.
    return curve->data.reportedLength;
}

void pelto_curve_set(pelto_curve_t* curve, pelto__int_t index, pelto_color_channel_value_t value) {
    PELTO_ENTRY(curve);
    PELTO_REQUIRE(curve);
    // A write outside the entries is silently dropped; the curve never grows.
    if (curve->data.contains(index)) curve->data.entries[static_cast<std::size_t>(index)] = value;
}

pelto_color_channel_value_t pelto_curve_get(pelto_curve_t* curve, pelto__int_t index) {
    PELTO_ENTRY(curve);
    PELTO_REQUIRE(curve);
    // Reading outside the entries gives 0, the same as an entry that was never set, so callers
    // cannot tell the two apart by the result.
    return curve->data.contains(index) ? curve->data.entries[static_cast<std::size_t>(index)] : 0;
}

// ---- value types --------------------------------------------------------------

#define PELTO_DEFINE_VALUE_FUNCTIONS(x, Type)                                     \
    pelto_##x##_t* pelto_##x##__construct() {                                     \
        PELTO_ENTRY_NO_HANDLES();                                                 \
        return newHandle<pelto_##x>(values::Type{});                              \
    }                                                                             \
    pelto_##x##_t* pelto_##x##__copy(pelto_##x##_t* value) {                      \
        PELTO_ENTRY(value);                                                       \
        PELTO_REQUIRE(value);                                                     \
        return newHandle<pelto_##x>(value->data);                                 \
    }                                                                             \
    void pelto_##x##__add_ref(pelto_##x##_t* value) {                             \
        PELTO_ENTRY(value);                                                       \
        addRef(value, __func__);                                                  \
    }                                                                             \
    void pelto_##x##__remove_ref(pelto_##x##_t* value) {                          \
        PELTO_RELEASE(value, removeRef(value, __func__));                         \
    }                                                                             \
    pelto__boolean_t pelto_##x##__equals(pelto_##x##_t* a, pelto_##x##_t* b) {    \
        PELTO_ENTRY(a, b);                                                        \
        PELTO_REQUIRE(a);                                                         \
        PELTO_REQUIRE(b);                                                         \
        return a->data == b->data ? 1 : 0;                                        \
    }                                                                             \
    pelto__boolean_t pelto_##x##__less_than(pelto_##x##_t* a, pelto_##x##_t* b) { \
        PELTO_ENTRY(a, b);                                                        \
        PELTO_REQUIRE(a);                                                         \
        PELTO_REQUIRE(b);                                                         \
        return a->data < b->data ? 1 : 0;                                         \
    }                                                                             \
    PELTO_FIELDS_##x(PELTO_DEFINE_FIELD)

// Pastes the presence onto the macro name to choose the Required or Optional version below, and
// turns the kind from the field list into the stored type, which in turn selects the Io
// conversions.
#define PELTO_DEFINE_FIELD(x, name, K, P) \
    PELTO_DEFINE_FIELD_##P(x, name, values::StoredOf<::pelto::lists::K>)

// The getter overwrites *out without releasing what was there, so a caller reusing a variable for
// strings or nested values must release the old handle first. The null checks come after the entry
// macro, so a call with a null value is journalled before it is rejected.
#define PELTO_DEFINE_FIELD_Required(x, name, T)                             \
    void pelto_##x##_get_##name(pelto_##x##_t* value, Io<T>::Out* out) {    \
        PELTO_ENTRY(value);                                                 \
        PELTO_REQUIRE(value);                                               \
        PELTO_REQUIRE(out);                                                 \
        *out = Io<T>::out(value->data.name);                                \
    }                                                                       \
    void pelto_##x##_set_##name(pelto_##x##_t* value, Io<T>::In argument) { \
        PELTO_ENTRY_SETTER(T, value, argument);                             \
        PELTO_REQUIRE(value);                                               \
        value->data.name = Io<T>::in(argument, __func__);                   \
    }

// Reading an absent field gives the default of its type: 0, false, an empty string, or a new
// handle on a default value that the caller must release. Only _has_ tells absent from default:
// after setting an integer to 0 it returns 1, and after _clear_ it returns 0, while the getter
// gives 0 both times.
#define PELTO_DEFINE_FIELD_Optional(x, name, T)                             \
    void pelto_##x##_get_##name(pelto_##x##_t* value, Io<T>::Out* out) {    \
        PELTO_ENTRY(value);                                                 \
        PELTO_REQUIRE(value);                                               \
        PELTO_REQUIRE(out);                                                 \
        const auto& field = value->data.name;                               \
        *out = field.has_value() ? Io<T>::out(*field) : Io<T>::out(T{});    \
    }                                                                       \
    void pelto_##x##_set_##name(pelto_##x##_t* value, Io<T>::In argument) { \
        PELTO_ENTRY_SETTER(T, value, argument);                             \
        PELTO_REQUIRE(value);                                               \
        value->data.name = Io<T>::in(argument, __func__);                   \
    }                                                                       \
    pelto__boolean_t pelto_##x##_has_##name(pelto_##x##_t* value) {         \
        PELTO_ENTRY(value);                                                 \
        PELTO_REQUIRE(value);                                               \
        return value->data.name.has_value() ? 1 : 0;                        \
    }                                                                       \
    void pelto_##x##_clear_##name(pelto_##x##_t* value) {                   \
        PELTO_ENTRY(value);                                                 \
        PELTO_REQUIRE(value);                                               \
        value->data.name.reset();                                           \
    }

// The field macros are defined below the macro that uses them, which works because nothing is
// expanded until this line; it has to stay after all of them.
PELTO_VALUE_TYPES(PELTO_DEFINE_VALUE_FUNCTIONS)

// ---- testing facilities --------------------------------------------------------

namespace pelto::testing {

namespace {
template <class Handle>
long countOf(Handle* handle) {
    // Null counts as 0 references. The number is a momentary reading and is only exact while no
    // other thread adds or drops references.
    return handle != nullptr ? handle->refs.load(std::memory_order_relaxed) : 0;
}
}  // namespace

long referenceCount(pelto_curve_t* handle) { return countOf(handle); }

// One overload per handle type, so a test calls referenceCount on any value handle without naming
// its type.
#define PELTO_DEFINE_REFERENCE_COUNT(x, Type) \
    long referenceCount(pelto_##x##_t* handle) { return countOf(handle); }
PELTO_VALUE_TYPES(PELTO_DEFINE_REFERENCE_COUNT)

pelto_curve_t* makeCurveReportingLength(pelto__int_t reportedLength) {
    // No entries, whatever length is claimed: with 5, __get_length says 5 while every get returns
    // 0 and every set is dropped. The number is stored as given, negative ones included, and the
    // curve still equals an empty one.
    return newHandle<pelto_curve>(values::Curve{{}, reportedLength});
}

}  // namespace pelto::testing
