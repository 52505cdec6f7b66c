/* The types and operations of <pelto/common.h> as lists, for code that is
 * driven by them rather than written out once per type: X-macro lists of names,
 * and (in C++) traits that bind each entry to its declarations.
 *
 * Kinds, the words the lists use for what an argument, result or field is:
 *   Void            no result
 *   Int             pelto__int_t
 *   Bool            pelto__boolean_t, one byte
 *   TransferResult  pelto_transfer_result_t
 *   String          pelto__string_h (borrowed as an argument, owned as a result)
 *   IntOut          pelto__int_t*, written by the callee
 *   Curve           pelto_curve_t*
 *   Value<H>        a value handle H* (borrowed as an argument)
 *   Object<H>       an object handle H* (borrowed as an argument, one reference
 *                   as a result)
 * A field is Required, or Optional (it has has_ and clear_ functions).
 *
 * In C++ every entry is checked against the declarations it names: a list that
 * disagrees with <pelto/common.h> does not compile. */
#ifndef PELTO_COMMON_LISTS_H
#define PELTO_COMMON_LISTS_H

#include <pelto/common.h>

/* ---- the lists -------------------------------------------------------------- */

/* The lists line up their columns across lists, which the formatter would undo. */
/* clang-format off */

/* Value types, each after the types it nests: X(type, Name). */
#define PELTO_VALUE_TYPES(X)             \
    X(coordinates, Coordinates)          \
    X(ink_limit_info, InkLimitInfo)      \
    X(cmyk_curves, CmykCurves)           \
    X(calibration_info, CalibrationInfo) \
    X(bitmap_info, BitmapInfo)           \
    X(transfer_info, TransferInfo)

/* Fields of each value type in declared order: X(type, field, Kind, Presence). */
#define PELTO_FIELDS_coordinates(X)          \
    X(coordinates, left, Int, Required)      \
    X(coordinates, top, Int, Required)       \
    X(coordinates, right, Int, Required)     \
    X(coordinates, bottom, Int, Required)

#define PELTO_FIELDS_ink_limit_info(X)                     \
    X(ink_limit_info, ink_limit_non_text, Int, Required)   \
    X(ink_limit_info, ink_limit_text, Int, Required)

#define PELTO_FIELDS_cmyk_curves(X)        \
    X(cmyk_curves, c, Curve, Required)     \
    X(cmyk_curves, m, Curve, Required)     \
    X(cmyk_curves, y, Curve, Required)     \
    X(cmyk_curves, k, Curve, Required)

#define PELTO_FIELDS_calibration_info(X)                                        \
    X(calibration_info, text_cmset, String, Required)                           \
    X(calibration_info, text_halftone, String, Required)                        \
    X(calibration_info, non_text_cmset, String, Required)                       \
    X(calibration_info, non_text_halftone, String, Required)                    \
    X(calibration_info, graphics_cmset, String, Required)                       \
    X(calibration_info, graphics_halftone, String, Required)                    \
    X(calibration_info, job_curves, Value<pelto_cmyk_curves_t>, Optional)       \
    X(calibration_info, reapply_previous_job_curves, Bool, Required)

#define PELTO_FIELDS_bitmap_info(X)                                                 \
    X(bitmap_info, cnt_pixels_per_scanline, Int, Required)                          \
    X(bitmap_info, cnt_scanlines, Int, Required)                                    \
    X(bitmap_info, calibration_info, Value<pelto_calibration_info_t>, Optional)     \
    X(bitmap_info, ink_limit_info, Value<pelto_ink_limit_info_t>, Required)

#define PELTO_FIELDS_transfer_info(X)                                          \
    X(transfer_info, clipping_window, Value<pelto_coordinates_t>, Optional)    \
    X(transfer_info, rotate_180, Bool, Required)                               \
    X(transfer_info, is_1200_dpi, Bool, Required)                              \
    X(transfer_info, padding, Value<pelto_coordinates_t>, Required)            \
    X(transfer_info, is_color, Bool, Required)

/* Object types: X(type, Name, Side), Side being who implements the type:
 * Service, the board, whose client calls it; Callback, the client, which the
 * board calls back. */
#define PELTO_OBJECT_TYPES(X)                              \
    X(transfer, Transfer, Service)                         \
    X(session, Session, Service)                           \
    X(bitmap, Bitmap, Service)                             \
    X(write_chunk_monitor, WriteChunkMonitor, Callback)    \
    X(transfer_client, TransferClient, Callback)           \
    X(status_client, StatusClient, Callback)

/* Service operations of each object type in the slot order of its callback
 * table: X(type, operation, ResultKind, ArgumentKinds...), the arguments being
 * those after the object's own handle. */
#define PELTO_OPERATIONS_transfer(X)                                                           \
    X(transfer, open_session, Object<pelto_session_t>, String, String, Int, IntOut)            \
    X(transfer, add_status_listener, Void, String, Object<pelto_status_client_t>)              \
    X(transfer, remove_status_listener, Void, Object<pelto_status_client_t>)                   \
    X(transfer, initialize_after_low_power, Void)                                              \
    X(transfer, get_firmware_version, String)                                                  \
    X(transfer, get_driver_version, String)                                                    \
    X(transfer, reset_board, Void)

#define PELTO_OPERATIONS_session(X)                                             \
    X(session, create_bitmap, Object<pelto_bitmap_t>, Value<pelto_bitmap_info_t>) \
    X(session, subscribe, Void, Object<pelto_transfer_client_t>)                \
    X(session, unsubscribe, Void)                                               \
    X(session, close, Void)

#define PELTO_OPERATIONS_bitmap(X)                                                      \
    X(bitmap, write_chunk, Void, Int, Int, Int, Object<pelto_write_chunk_monitor_t>)    \
    X(bitmap, close, Void)                                                              \
    X(bitmap, prepare_for_transfer, Void, Value<pelto_transfer_info_t>)                 \
    X(bitmap, abort, Void)

#define PELTO_OPERATIONS_write_chunk_monitor(X) \
    X(write_chunk_monitor, write_chunk_handled, Void, Bool, Int)

#define PELTO_OPERATIONS_transfer_client(X)                                               \
    X(transfer_client, chunk_write_completed, Void, Int)                                  \
    X(transfer_client, bitmap_prepared, Void, Object<pelto_bitmap_t>)                     \
    X(transfer_client, transfer_completed, Void, Object<pelto_bitmap_t>, TransferResult)

#define PELTO_OPERATIONS_status_client(X) \
    X(status_client, connected, Void)     \
    X(status_client, disconnected, Void)
/* clang-format on */

/* ---- C++ traits ------------------------------------------------------------- */

#ifdef __cplusplus

#include <cstddef>
#include <type_traits>

namespace pelto::lists {

/* clang-format off */
struct Void { using Flat = void; };
struct Int { using Flat = pelto__int_t; };
struct Bool { using Flat = pelto__boolean_t; };
struct TransferResult { using Flat = pelto_transfer_result_t; };
struct String { using Flat = pelto__string_h; };
struct IntOut { using Flat = pelto__int_t*; };
struct Curve { using Flat = pelto_curve_t*; };
template <class H> struct Value { using Flat = H*; using Handle = H; };
template <class H> struct Object { using Flat = H*; using Handle = H; };
/* clang-format on */

enum class Presence { Required, Optional };
enum class Side { Service, Callback };

template <class... T>
struct List {
    static constexpr std::size_t size = sizeof...(T);
};

/* Throughout, name is the flat name ("write_chunk") and Name the C++ one
 * ("writeChunk", "Bitmap").
 *
 * ValueTraits<H>: name, Name, the framework functions, and Fields, a List of the
 * descriptions in namespace field (field::bitmap_info__cnt_scanlines, ...), each
 * with Handle, Kind, presence, name, Name, get, set, has and clear (the last two
 * null for a required field).
 *
 * ObjectTraits<H>: name, Name, side, Callbacks, Destroy, the framework functions,
 * and Operations, a List of the descriptions in namespace operation
 * (operation::bitmap__write_chunk, ...), each with Handle, Result, Arguments (a
 * List of kinds), Function (its signature), name, Name, function (the flat
 * function) and callback (its member of the callback table). */
template <class H>
struct ValueTraits;
template <class H>
struct ObjectTraits;

namespace detail {

template <class L>
struct DropFirst;
template <class First, class... Rest>
struct DropFirst<List<First, Rest...>> {
    using type = List<Rest...>;
};

/* Where each kind may stand: the component, the transport and the stand-in
 * convert these and no others, so a list entry outside them stops here. */
template <class K>
inline constexpr bool isResult = false;
template <class K>
inline constexpr bool isArgument = false;
template <class K>
inline constexpr bool isField = false;
// clang-format off
template <> inline constexpr bool isResult<Void> = true;
template <> inline constexpr bool isResult<String> = true;
template <class H> inline constexpr bool isResult<Object<H>> = true;
template <> inline constexpr bool isArgument<Int> = true;
template <> inline constexpr bool isArgument<Bool> = true;
template <> inline constexpr bool isArgument<TransferResult> = true;
template <> inline constexpr bool isArgument<String> = true;
template <> inline constexpr bool isArgument<IntOut> = true;
template <class H> inline constexpr bool isArgument<Value<H>> = true;
template <class H> inline constexpr bool isArgument<Object<H>> = true;
template <> inline constexpr bool isField<Int> = true;
template <> inline constexpr bool isField<Bool> = true;
template <> inline constexpr bool isField<String> = true;
template <> inline constexpr bool isField<Curve> = true;
template <class H> inline constexpr bool isField<Value<H>> = true;
// clang-format on

/* The C++ name of a flat name: "is_1200_dpi" is "is1200Dpi". */
template <std::size_t N>
struct CamelCase {
    char text[N] = {};
    constexpr explicit CamelCase(const char (&flat)[N]) {
        std::size_t length = 0;
        bool upper = false;
        for (std::size_t i = 0; i + 1 < N; ++i) {
            const char c = flat[i];
            if (c == '_') {
                upper = true;
                continue;
            }
            text[length++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        }
    }
};

template <class H, class R, class... A>
struct Signature {
    static_assert(
        isResult<R>,
        "a result is Void, String or Object<H>: return another kind through an IntOut argument, or add "
        "its result conversion to the component, the transport and the stand-in and to isResult");
    static_assert(
        (isArgument<A> && ...),
        "an argument is Int, Bool, TransferResult, String, IntOut, Value<H> or Object<H>: add the "
        "kind's argument conversion to the component, the transport and the stand-in and to isArgument");
    using Result = R;
    using Arguments = List<A...>;
    using Function = typename R::Flat (*)(H*, typename A::Flat...);
};

/* The operations name the callback table's entries in order and leave none out. */
template <class Callbacks, class... Operations>
constexpr bool inSlotOrder(List<Operations...>) {
    std::size_t slot = 0;
    bool ordered = true;
    ((ordered = ordered && Operations::offset == slot++ * sizeof(void (*)())), ...);
    return ordered && sizeof(Callbacks) == sizeof...(Operations) * sizeof(void (*)());
}

}  // namespace detail
}  // namespace pelto::lists

#define PELTO_LISTS_HAS_Required(x, field) nullptr
#define PELTO_LISTS_HAS_Optional(x, field) &pelto_##x##_has_##field
#define PELTO_LISTS_CLEAR_Required(x, field) nullptr
#define PELTO_LISTS_CLEAR_Optional(x, field) &pelto_##x##_clear_##field

#define PELTO_LISTS_DEFINE_FIELD(x, field_, K, P)                                              \
    struct x##__##field_ {                                                                     \
        using Handle = pelto_##x##_t;                                                          \
        using Kind = K;                                                                        \
        static constexpr Presence presence = Presence::P;                                      \
        static constexpr const char* name = #field_;                                           \
        static constexpr detail::CamelCase<sizeof #field_> cppName{#field_};                   \
        static constexpr const char* Name = cppName.text;                                      \
        static constexpr auto get = &pelto_##x##_get_##field_;                                 \
        static constexpr auto set = &pelto_##x##_set_##field_;                                 \
        static constexpr auto has = PELTO_LISTS_HAS_##P(x, field_);                            \
        static constexpr auto clear = PELTO_LISTS_CLEAR_##P(x, field_);                        \
        static_assert(detail::isField<Kind>,                                                   \
                      "pelto_" #x "_" #field_                                                  \
                      ": a field is Int, Bool, String, Curve or "                              \
                      "Value<H>; add the kind's field codec to the transport and to isField"); \
        static_assert(std::is_same_v<decltype(get), void (*const)(Handle*, Kind::Flat*)>,      \
                      "pelto_" #x "_get_" #field_);                                            \
        static_assert(std::is_same_v<decltype(set), void (*const)(Handle*, Kind::Flat)>,       \
                      "pelto_" #x "_set_" #field_);                                            \
    };
#define PELTO_LISTS_FIELD_ENTRY(x, field_, K, P) , field::x##__##field_

#define PELTO_LISTS_DEFINE_OPERATION(x, operation_, ...)                                     \
    struct x##__##operation_ : detail::Signature<pelto_##x##_t, __VA_ARGS__> {               \
        using Handle = pelto_##x##_t;                                                        \
        static constexpr const char* name = #operation_;                                     \
        static constexpr detail::CamelCase<sizeof #operation_> cppName{#operation_};         \
        static constexpr const char* Name = cppName.text;                                    \
        static constexpr auto function = &pelto_##x##_##operation_;                          \
        static constexpr auto callback = &pelto_##x##_callbacks_t::operation_;               \
        static constexpr std::size_t offset = offsetof(pelto_##x##_callbacks_t, operation_); \
        static_assert(std::is_same_v<decltype(function), Function const>,                    \
                      "pelto_" #x "_" #operation_);                                          \
        static_assert(                                                                       \
            std::is_same_v<decltype(callback), Function pelto_##x##_callbacks_t::*const>,    \
            "pelto_" #x "_callbacks_t::" #operation_);                                       \
    };
#define PELTO_LISTS_OPERATION_ENTRY(x, operation_, ...) , operation::x##__##operation_

namespace pelto::lists::field {
#define PELTO_LISTS_DEFINE_FIELDS(x, Name) PELTO_FIELDS_##x(PELTO_LISTS_DEFINE_FIELD)
PELTO_VALUE_TYPES(PELTO_LISTS_DEFINE_FIELDS)
#undef PELTO_LISTS_DEFINE_FIELDS
}  // namespace pelto::lists::field

namespace pelto::lists::operation {
#define PELTO_LISTS_DEFINE_OPERATIONS(x, ...) PELTO_OPERATIONS_##x(PELTO_LISTS_DEFINE_OPERATION)
PELTO_OBJECT_TYPES(PELTO_LISTS_DEFINE_OPERATIONS)
#undef PELTO_LISTS_DEFINE_OPERATIONS
}  // namespace pelto::lists::operation

#define PELTO_LISTS_VALUE_TRAITS(x, Name_)                                                 \
    template <>                                                                            \
    struct pelto::lists::ValueTraits<pelto_##x##_t> {                                      \
        static constexpr const char* name = #x;                                            \
        static constexpr const char* Name = #Name_;                                        \
        static constexpr auto construct = &pelto_##x##__construct;                         \
        static constexpr auto copy = &pelto_##x##__copy;                                   \
        static constexpr auto addRef = &pelto_##x##__add_ref;                              \
        static constexpr auto removeRef = &pelto_##x##__remove_ref;                        \
        static constexpr auto equals = &pelto_##x##__equals;                               \
        static constexpr auto lessThan = &pelto_##x##__less_than;                          \
        using Fields =                                                                     \
            detail::DropFirst<List<void PELTO_FIELDS_##x(PELTO_LISTS_FIELD_ENTRY)>>::type; \
    };
PELTO_VALUE_TYPES(PELTO_LISTS_VALUE_TRAITS)
#undef PELTO_LISTS_VALUE_TRAITS

#define PELTO_LISTS_OBJECT_TRAITS(x, Name_, Side_)                                                 \
    template <>                                                                                    \
    struct pelto::lists::ObjectTraits<pelto_##x##_t> {                                             \
        static constexpr const char* name = #x;                                                    \
        static constexpr const char* Name = #Name_;                                                \
        static constexpr Side side = Side::Side_;                                                  \
        using Callbacks = pelto_##x##_callbacks_t;                                                 \
        using Destroy = pelto_##x##_destroy_t;                                                     \
        static constexpr auto construct = &pelto_##x##__construct;                                 \
        static constexpr auto addRef = &pelto_##x##__add_ref;                                      \
        static constexpr auto removeRef = &pelto_##x##__remove_ref;                                \
        static constexpr auto tryAddRef = &pelto_##x##__try_add_ref;                               \
        static constexpr auto data = &pelto_##x##__data;                                           \
        static constexpr auto isLocal = &pelto_##x##__is_local;                                    \
        static constexpr auto getInstanceId = &pelto_##x##__get_instance_id;                       \
        using Operations =                                                                         \
            detail::DropFirst<List<void PELTO_OPERATIONS_##x(PELTO_LISTS_OPERATION_ENTRY)>>::type; \
        static_assert(detail::inSlotOrder<Callbacks>(Operations{}), "pelto_" #x "_callbacks_t");   \
    };
PELTO_OBJECT_TYPES(PELTO_LISTS_OBJECT_TRAITS)
#undef PELTO_LISTS_OBJECT_TRAITS

namespace pelto::lists {

/* Gives back what a flat function handed over: nothing for an integer or a
 * boolean, its memory for a string, one reference for a curve, a value or an
 * object. */
inline void release(pelto__int_t) {}
inline void release(pelto__boolean_t) {}
inline void release(pelto__string_h string) { pelto_string__destruct(string); }
inline void release(pelto_curve_t* curve) { pelto_curve__remove_ref(curve); }
template <class H>
auto release(H* value) -> decltype(ValueTraits<H>::removeRef, void()) {
    ValueTraits<H>::removeRef(value);
}
template <class H>
auto release(H* object) -> decltype(ObjectTraits<H>::removeRef, void()) {
    ObjectTraits<H>::removeRef(object);
}

}  // namespace pelto::lists

#endif /* __cplusplus */

#endif /* PELTO_COMMON_LISTS_H */
