// CalibrationInfo: cmsets and halftones for text, non-text and graphics,
// optional job curves, and whether the previous job's curves apply again.
#ifndef VREL_IFACE_PELTO_CALIBRATION_INFO_H
#define VREL_IFACE_PELTO_CALIBRATION_INFO_H

#include <pelto/common.h>
#include <vrel/iface/pelto/cmyk_curves.h>
#include <vrel/iface/pelto/export.h>
#include <vrel/iface/pelto/value_type.h>

#include <iosfwd>
#include <string>

namespace vrel::iface::pelto {

class CalibrationInfoImpl;

class PELTO_API CalibrationInfo : public Value<CalibrationInfoImpl> {
public:
    // Adopts impl; a null impl is a new value with the flat layer's defaults.
    CalibrationInfo(CalibrationInfoImpl* impl = nullptr);
    // Copies and moves copy the value: the source of a move keeps its own.
    CalibrationInfo(const CalibrationInfo& other);
    CalibrationInfo(CalibrationInfo&& other);
    ~CalibrationInfo();
    CalibrationInfo& operator=(const CalibrationInfo& other);
    CalibrationInfo& operator=(CalibrationInfo&& other);

    // Decided by the flat layer.
    bool equals(const CalibrationInfo& other) const;
    bool lessThan(const CalibrationInfo& other) const;
    // "CalibrationInfo; text_cmset=...; ...": each field in order, an absent optional one as 'none'.
    std::string toString() const;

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

private:
    friend struct values::ValueAccess;
};

// == and != by equals alone; <, <=, > and >= by lessThan alone.
PELTO_API bool operator==(const CalibrationInfo& a, const CalibrationInfo& b);
PELTO_API bool operator!=(const CalibrationInfo& a, const CalibrationInfo& b);
PELTO_API bool operator<(const CalibrationInfo& a, const CalibrationInfo& b);
PELTO_API bool operator<=(const CalibrationInfo& a, const CalibrationInfo& b);
PELTO_API bool operator>(const CalibrationInfo& a, const CalibrationInfo& b);
PELTO_API bool operator>=(const CalibrationInfo& a, const CalibrationInfo& b);
// Inserts toString() as one string.
PELTO_API std::ostream& operator<<(std::ostream& os, const CalibrationInfo& value);

// A new flat copy of the value, one reference owned by the caller.
PELTO_API pelto_calibration_info_t* ConvertCalibrationInfo_TO_pelto_calibration_info_h(const CalibrationInfo& value);
// A value holding a copy of handle; the caller keeps its reference.
PELTO_API CalibrationInfo Convertpelto_calibration_info_h_TO_CalibrationInfo(pelto_calibration_info_t* handle);

}  // namespace vrel::iface::pelto

#endif  // VREL_IFACE_PELTO_CALIBRATION_INFO_H
