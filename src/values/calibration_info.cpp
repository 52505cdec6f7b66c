// CalibrationInfo: six strings, optional job curves and the reapply flag.
#include <vrel/iface/pelto/calibration_info.h>

#include <ostream>
#include <string>

#include "values/members.h"

namespace vrel::iface::pelto {

namespace field = ::pelto::lists::field;

// Gives CalibrationInfo its public face over the shared values helpers, field by field through
// tags. The strings and the flag have a getter and a setter each, while the job curves also have a
// test for presence and a way to clear them. The free operators rest on equals, lessThan and
// toString, and the last two functions convert to and from the flat handle. As a move is made by
// copying, no method leaves its source emptied.
CalibrationInfo::CalibrationInfo(CalibrationInfoImpl* impl) : Value(values::adopt<CalibrationInfo>(impl)) {}
CalibrationInfo::CalibrationInfo(const CalibrationInfo& other) = default;
CalibrationInfo::CalibrationInfo(CalibrationInfo&& other)
    : CalibrationInfo(static_cast<const CalibrationInfo&>(other)) {}
CalibrationInfo::~CalibrationInfo() = default;
CalibrationInfo& CalibrationInfo::operator=(const CalibrationInfo& other) = default;
// Passes to the copy assignment above, so the right-hand side keeps its strings and curves. The
// work is that of a full copy assignment, also for a temporary.
CalibrationInfo& CalibrationInfo::operator=(CalibrationInfo&& other) {
    return *this = static_cast<const CalibrationInfo&>(other);
}

bool CalibrationInfo::equals(const CalibrationInfo& other) const { return values::equals(*this, other); }
bool CalibrationInfo::lessThan(const CalibrationInfo& other) const { return values::lessThan(*this, other); }
std::string CalibrationInfo::toString() const { return values::text(*this); }

// The string accessors differ only in their field tag and all carry std::string, so the compiler
// cannot notice a wrong tag. When adding or changing a pair, check that getter and setter name the
// same field.
std::string CalibrationInfo::getTextCmset() const { return values::get<field::calibration_info__text_cmset>(*this); }
void CalibrationInfo::setTextCmset(const std::string& cmset) {
    values::set<field::calibration_info__text_cmset>(*this, cmset);
}
std::string CalibrationInfo::getTextHalftone() const {
    return values::get<field::calibration_info__text_halftone>(*this);
}
void CalibrationInfo::setTextHalftone(const std::string& halftone) {
    values::set<field::calibration_info__text_halftone>(*this, halftone);
}
std::string CalibrationInfo::getNonTextCmset() const {
    return values::get<field::calibration_info__non_text_cmset>(*this);
}
void CalibrationInfo::setNonTextCmset(const std::string& cmset) {
    values::set<field::calibration_info__non_text_cmset>(*this, cmset);
}
std::string CalibrationInfo::getNonTextHalftone() const {
    return values::get<field::calibration_info__non_text_halftone>(*this);
}
void CalibrationInfo::setNonTextHalftone(const std::string& halftone) {
    values::set<field::calibration_info__non_text_halftone>(*this, halftone);
}
// Graphics and non-text are separate fields: setting one of them here does not change the other.
std::string CalibrationInfo::getGraphicsCmset() const {
    return values::get<field::calibration_info__graphics_cmset>(*this);
}
void CalibrationInfo::setGraphicsCmset(const std::string& cmset) {
    values::set<field::calibration_info__graphics_cmset>(*this, cmset);
}
std::string CalibrationInfo::getGraphicsHalftone() const {
    return values::get<field::calibration_info__graphics_halftone>(*this);
}
void CalibrationInfo::setGraphicsHalftone(const std::string& halftone) {
    values::set<field::calibration_info__graphics_halftone>(*this, halftone);
}
// Returned by value, so absence cannot be seen from the type of the result; ask hasJobCurves.
// Changed curves are put back with setJobCurves.
CmykCurves CalibrationInfo::getJobCurves() const { return values::get<field::calibration_info__job_curves>(*this); }
void CalibrationInfo::setJobCurves(const CmykCurves& curves) {
    values::set<field::calibration_info__job_curves>(*this, curves);
}
bool CalibrationInfo::hasJobCurves() const { return values::has<field::calibration_info__job_curves>(*this); }
// Names the job curves field only, so the reapply flag is not part of what is cleared and needs
// its own setter.
void CalibrationInfo::clearJobCurves() { values::clear<field::calibration_info__job_curves>(*this); }
bool CalibrationInfo::getReapplyPreviousJobCurves() const {
    return values::get<field::calibration_info__reapply_previous_job_curves>(*this);
}
void CalibrationInfo::setReapplyPreviousJobCurves(bool reapply) {
    values::set<field::calibration_info__reapply_previous_job_curves>(*this, reapply);
}

bool operator==(const CalibrationInfo& a, const CalibrationInfo& b) { return a.equals(b); }
bool operator!=(const CalibrationInfo& a, const CalibrationInfo& b) { return !(a == b); }
// The other three orderings are derived from this one. With a less than b, a <= b holds because b
// < a is false, and a >= b fails because a < b is true.
bool operator<(const CalibrationInfo& a, const CalibrationInfo& b) { return a.lessThan(b); }
bool operator<=(const CalibrationInfo& a, const CalibrationInfo& b) { return !(b < a); }
bool operator>(const CalibrationInfo& a, const CalibrationInfo& b) { return b < a; }
bool operator>=(const CalibrationInfo& a, const CalibrationInfo& b) { return !(a < b); }
// Since this calls toString, toString must not be written by streaming the whole object, or the
// two would call each other without end.
std::ostream& operator<<(std::ostream& os, const CalibrationInfo& value) { return os << value.toString(); }

pelto_calibration_info_t* ConvertCalibrationInfo_TO_pelto_calibration_info_h(const CalibrationInfo& value) {
    return values::toFlat(value);
}
CalibrationInfo Convertpelto_calibration_info_h_TO_CalibrationInfo(pelto_calibration_info_t* handle) {
    return values::fromFlat(handle);
}

}  // namespace vrel::iface::pelto
