// CalibrationInfo: cmsets and halftones for text, non-text and graphics,
// optional job curves, and whether the previous job's curves apply again.
#ifndef VREL_IFACE_PELTO_CALIBRATION_INFO_H
#define VREL_IFACE_PELTO_CALIBRATION_INFO_H

#include <pelto/common.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/value_type.h>

#include <string>

namespace vrel::iface::pelto {

class CalibrationInfoImpl;

class PELTO_API CalibrationInfo : public Value<CalibrationInfoImpl> {
    PELTO_VALUE_TYPE_MEMBERS(CalibrationInfo)

    std::string getTextCmset() const;
    void setTextCmset(const std::string& cmset);
    std::string getTextHalftone() const;
    void setTextHalftone(const std::string& halftone);
    std::string getNonTextCmset() const;
    void setNonTextCmset(const std::string& cmset);
    std::string getNonTextHalftone() const;
    void setNonTextHalftone(const std::string& halftone);
    std::string getGraphicsCmset() const;
    void setGraphicsCmset(const std::string& cmset);
    std::string getGraphicsHalftone() const;
    void setGraphicsHalftone(const std::string& halftone);

    // Optional.
    CmykCurves getJobCurves() const;
    void setJobCurves(const CmykCurves& curves);
    bool hasJobCurves() const;
    void clearJobCurves();

    bool getReapplyPreviousJobCurves() const;
    void setReapplyPreviousJobCurves(bool reapply);
};

// Comparisons, operator<<, ConvertCalibrationInfo_TO_pelto_calibration_info_h
// and Convertpelto_calibration_info_h_TO_CalibrationInfo.
PELTO_VALUE_TYPE_FUNCTIONS(CalibrationInfo, calibration_info)

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_CALIBRATION_INFO_H
