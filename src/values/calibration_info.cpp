// CalibrationInfo: six strings, optional job curves and the reapply flag.
#include <vrel/iface/pelto/calibration_info.h>

#include "values/flat_value.h"

namespace vrel::iface::pelto {

PELTO_DEFINE_VALUE_TYPE(CalibrationInfo, calibration_info)

std::string CalibrationInfo::getTextCmset() const {
    return values::getField(get(), pelto_calibration_info_get_text_cmset);
}
void CalibrationInfo::setTextCmset(const std::string& cmset) {
    values::setField(get(), pelto_calibration_info_set_text_cmset, cmset);
}
std::string CalibrationInfo::getTextHalftone() const {
    return values::getField(get(), pelto_calibration_info_get_text_halftone);
}
void CalibrationInfo::setTextHalftone(const std::string& halftone) {
    values::setField(get(), pelto_calibration_info_set_text_halftone, halftone);
}
std::string CalibrationInfo::getNonTextCmset() const {
    return values::getField(get(), pelto_calibration_info_get_non_text_cmset);
}
void CalibrationInfo::setNonTextCmset(const std::string& cmset) {
    values::setField(get(), pelto_calibration_info_set_non_text_cmset, cmset);
}
std::string CalibrationInfo::getNonTextHalftone() const {
    return values::getField(get(), pelto_calibration_info_get_non_text_halftone);
}
void CalibrationInfo::setNonTextHalftone(const std::string& halftone) {
    values::setField(get(), pelto_calibration_info_set_non_text_halftone, halftone);
}
std::string CalibrationInfo::getGraphicsCmset() const {
    return values::getField(get(), pelto_calibration_info_get_graphics_cmset);
}
void CalibrationInfo::setGraphicsCmset(const std::string& cmset) {
    values::setField(get(), pelto_calibration_info_set_graphics_cmset, cmset);
}
std::string CalibrationInfo::getGraphicsHalftone() const {
    return values::getField(get(), pelto_calibration_info_get_graphics_halftone);
}
void CalibrationInfo::setGraphicsHalftone(const std::string& halftone) {
    values::setField(get(), pelto_calibration_info_set_graphics_halftone, halftone);
}

CmykCurves CalibrationInfo::getJobCurves() const {
    return values::getField(get(), pelto_calibration_info_get_job_curves);
}
void CalibrationInfo::setJobCurves(const CmykCurves& curves) {
    values::setField(get(), pelto_calibration_info_set_job_curves, curves);
}
bool CalibrationInfo::hasJobCurves() const {
    return values::hasField(get(), pelto_calibration_info_has_job_curves);
}
void CalibrationInfo::clearJobCurves() {
    values::clearField(get(), pelto_calibration_info_clear_job_curves);
}

bool CalibrationInfo::getReapplyPreviousJobCurves() const {
    return values::getField(get(), pelto_calibration_info_get_reapply_previous_job_curves);
}
void CalibrationInfo::setReapplyPreviousJobCurves(bool reapply) {
    values::setField(get(), pelto_calibration_info_set_reapply_previous_job_curves, reapply);
}

std::string CalibrationInfo::toString() const {
    return values::TextForm("CalibrationInfo")
        .field("text_cmset", getTextCmset())
        .field("text_halftone", getTextHalftone())
        .field("non_text_cmset", getNonTextCmset())
        .field("non_text_halftone", getNonTextHalftone())
        .field("graphics_cmset", getGraphicsCmset())
        .field("graphics_halftone", getGraphicsHalftone())
        .optionalField("job_curves", hasJobCurves(), [this] { return getJobCurves(); })
        .field("reapply_previous_job_curves", getReapplyPreviousJobCurves())
        .text();
}

}  // namespace vrel::iface::pelto
