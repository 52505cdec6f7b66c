// Every field of every value type: its description in <pelto/common_lists.h>
// beside the accessors that the object interface gives it, in declared order,
// for tests that set, read and clear each field of each type. A table that
// leaves out a field of the flat list, or lists one out of order, does not
// compile.
#ifndef PELTO_TESTS_SUPPORT_VALUE_FIELDS_H
#define PELTO_TESTS_SUPPORT_VALUE_FIELDS_H

#include <pelto/common_lists.h>
#include <vrel/iface/pelto/bitmap_info.h>
#include <vrel/iface/pelto/calibration_info.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/coordinates.h>
#include <vrel/iface/pelto/curve.h>
#include <vrel/iface/pelto/ink_limit_info.h>
#include <vrel/iface/pelto/transfer_info.h>

#include <string>
#include <type_traits>

#include "support/flat_values.h"

namespace pelto_test {

namespace lists = ::pelto::lists;

// A field's description and accessors; has and clear for an optional field.
template <class Description, auto Get, auto Set, auto Has = nullptr, auto Clear = nullptr>
struct Field {
    using Flat = Description;
    using Kind = typename Description::Kind;
    static constexpr bool optional = Description::presence == lists::Presence::Optional;
    static constexpr const char* name = Description::name;
    static constexpr auto get = Get;
    static constexpr auto set = Set;
    static constexpr auto has = Has;
    static constexpr auto clear = Clear;
    static_assert(optional == !std::is_null_pointer_v<decltype(Has)>, "has and clear for optional fields alone");
    static_assert(optional == !std::is_null_pointer_v<decltype(Clear)>, "has and clear for optional fields alone");
};

template <class... F>
struct FieldList {
    using Descriptions = lists::List<typename F::Flat...>;
};

// The fields of each value type, in the order of its flat list.
template <class X>
struct FieldsOf;

namespace field = lists::field;

template <>
struct FieldsOf<vrel::iface::pelto::Coordinates> {
    using X = vrel::iface::pelto::Coordinates;
    using Fields = FieldList<Field<field::coordinates__left, &X::getLeft, &X::setLeft>,
                             Field<field::coordinates__top, &X::getTop, &X::setTop>,
                             Field<field::coordinates__right, &X::getRight, &X::setRight>,
                             Field<field::coordinates__bottom, &X::getBottom, &X::setBottom>>;
};

template <>
struct FieldsOf<vrel::iface::pelto::InkLimitInfo> {
    using X = vrel::iface::pelto::InkLimitInfo;
    using Fields =
        FieldList<Field<field::ink_limit_info__ink_limit_non_text, &X::getInkLimitNonText, &X::setInkLimitNonText>,
                  Field<field::ink_limit_info__ink_limit_text, &X::getInkLimitText, &X::setInkLimitText>>;
};

template <>
struct FieldsOf<vrel::iface::pelto::CmykCurves> {
    using X = vrel::iface::pelto::CmykCurves;
    using Fields =
        FieldList<Field<field::cmyk_curves__c, &X::getC, &X::setC>, Field<field::cmyk_curves__m, &X::getM, &X::setM>,
                  Field<field::cmyk_curves__y, &X::getY, &X::setY>, Field<field::cmyk_curves__k, &X::getK, &X::setK>>;
};

template <>
struct FieldsOf<vrel::iface::pelto::CalibrationInfo> {
    using X = vrel::iface::pelto::CalibrationInfo;
    using Fields =
        FieldList<Field<field::calibration_info__text_cmset, &X::getTextCmset, &X::setTextCmset>,
                  Field<field::calibration_info__text_halftone, &X::getTextHalftone, &X::setTextHalftone>,
                  Field<field::calibration_info__non_text_cmset, &X::getNonTextCmset, &X::setNonTextCmset>,
                  Field<field::calibration_info__non_text_halftone, &X::getNonTextHalftone, &X::setNonTextHalftone>,
                  Field<field::calibration_info__graphics_cmset, &X::getGraphicsCmset, &X::setGraphicsCmset>,
                  Field<field::calibration_info__graphics_halftone, &X::getGraphicsHalftone, &X::setGraphicsHalftone>,
                  Field<field::calibration_info__job_curves, &X::getJobCurves, &X::setJobCurves, &X::hasJobCurves,
                        &X::clearJobCurves>,
                  Field<field::calibration_info__reapply_previous_job_curves, &X::getReapplyPreviousJobCurves,
                        &X::setReapplyPreviousJobCurves>>;
};

template <>
struct FieldsOf<vrel::iface::pelto::BitmapInfo> {
    using X = vrel::iface::pelto::BitmapInfo;
    using Fields = FieldList<
        Field<field::bitmap_info__cnt_pixels_per_scanline, &X::getCntPixelsPerScanline, &X::setCntPixelsPerScanline>,
        Field<field::bitmap_info__cnt_scanlines, &X::getCntScanlines, &X::setCntScanlines>,
        Field<field::bitmap_info__calibration_info, &X::getCalibrationInfo, &X::setCalibrationInfo,
              &X::hasCalibrationInfo, &X::clearCalibrationInfo>,
        Field<field::bitmap_info__ink_limit_info, &X::getInkLimitInfo, &X::setInkLimitInfo>>;
};

template <>
struct FieldsOf<vrel::iface::pelto::TransferInfo> {
    using X = vrel::iface::pelto::TransferInfo;
    using Fields = FieldList<Field<field::transfer_info__clipping_window, &X::getClippingWindow, &X::setClippingWindow,
                                   &X::hasClippingWindow, &X::clearClippingWindow>,
                             Field<field::transfer_info__rotate_180, &X::getRotate180, &X::setRotate180>,
                             Field<field::transfer_info__is_1200_dpi, &X::getIs1200Dpi, &X::setIs1200Dpi>,
                             Field<field::transfer_info__padding, &X::getPadding, &X::setPadding>,
                             Field<field::transfer_info__is_color, &X::getIsColor, &X::setIsColor>>;
};
// The field table of X, checked against its flat list.
template <class X>
struct CheckedFields {
    using Type = typename FieldsOf<X>::Fields;
    static_assert(
        std::is_same_v<typename Type::Descriptions, typename lists::ValueTraits<typename FlatForm<X>::Handle>::Fields>,
        "every field of the flat list, in its order");
};

template <class... F, class Visit>
void visitFields(FieldList<F...>, Visit&& visit) {
    (visit(F{}), ...);
}

// Calls visit with each field of X, in order.
template <class X, class Visit>
void forEachField(Visit&& visit) {
    visitFields(typename CheckedFields<X>::Type{}, visit);
}

// The type of a field of this kind in the object interface.
template <class Kind>
struct ObjectOf;
template <>
struct ObjectOf<lists::Int> {
    using Type = int;
};
template <>
struct ObjectOf<lists::Bool> {
    using Type = bool;
};
template <>
struct ObjectOf<lists::String> {
    using Type = std::string;
};
template <>
struct ObjectOf<lists::Curve> {
    using Type = vrel::iface::pelto::Curve;
};
template <class Handle>
struct ObjectOf<lists::Value<Handle>> {
    using Type = typename ValueOf<Handle>::Type;
};

template <class X>
X sample(int n);

// A value of the kind made from n; different n give different values.
template <class Kind>
typename ObjectOf<Kind>::Type sampleOf(int n) {
    if constexpr (std::is_same_v<Kind, lists::Int>) {
        return n;
    } else if constexpr (std::is_same_v<Kind, lists::Bool>) {
        return n % 2 == 1;
    } else if constexpr (std::is_same_v<Kind, lists::String>) {
        return "s" + std::to_string(n);
    } else if constexpr (std::is_same_v<Kind, lists::Curve>) {
        return vrel::iface::pelto::Curve{n, n + 1};
    } else {
        return sample<typename ObjectOf<Kind>::Type>(n);
    }
}

// A value of X with every field set, optional ones too, each from n and its place.
template <class X>
X sample(int n) {
    X value;
    int place = 0;
    forEachField<X>([&](auto field) {
        using F = decltype(field);
        (value.*F::set)(sampleOf<typename F::Kind>(n + place++));
    });
    return value;
}

}  // namespace pelto_test

#endif  // PELTO_TESTS_SUPPORT_VALUE_FIELDS_H
