// Flat handles and strings owned by a member of the component for the length of
// its work.
//
// A release (__remove_ref, pelto_string__destruct) gives its reference back
// even when it throws. A flat layer cannot fail a release before it has
// released: it can only pass on what a destroy callback threw (an
// implementation's stubDestroyed), after the object is freed. So a reference
// whose release throws is gone all the same and is never released again: a
// second release would free a freed object, where a lost one would only leak.
// Every member of the component keeps this rule.
#ifndef PELTO_SRC_BRIDGE_OWNED_H
#define PELTO_SRC_BRIDGE_OWNED_H

#include <pelto/common.h>

namespace vrel::iface::pelto::bridge {

// How each flat type is given back. Flat integers and booleans own nothing.
inline void giveBack(pelto__int_t) {}
inline void giveBack(pelto__boolean_t) {}
inline void giveBack(pelto__string_h value) { pelto_string__destruct(value); }
inline void giveBack(pelto_curve_t* value) { pelto_curve__remove_ref(value); }
inline void giveBack(pelto_coordinates_t* value) { pelto_coordinates__remove_ref(value); }
inline void giveBack(pelto_ink_limit_info_t* value) { pelto_ink_limit_info__remove_ref(value); }
inline void giveBack(pelto_cmyk_curves_t* value) { pelto_cmyk_curves__remove_ref(value); }
inline void giveBack(pelto_calibration_info_t* value) { pelto_calibration_info__remove_ref(value); }
inline void giveBack(pelto_bitmap_info_t* value) { pelto_bitmap_info__remove_ref(value); }
inline void giveBack(pelto_transfer_info_t* value) { pelto_transfer_info__remove_ref(value); }
inline void giveBack(pelto_transfer_t* value) { pelto_transfer__remove_ref(value); }
inline void giveBack(pelto_session_t* value) { pelto_session__remove_ref(value); }
inline void giveBack(pelto_bitmap_t* value) { pelto_bitmap__remove_ref(value); }
inline void giveBack(pelto_write_chunk_monitor_t* value) { pelto_write_chunk_monitor__remove_ref(value); }
inline void giveBack(pelto_transfer_client_t* value) { pelto_transfer_client__remove_ref(value); }
inline void giveBack(pelto_status_client_t* value) { pelto_status_client__remove_ref(value); }

// A flat value owned by a member: given back by giveBack(), where the member's
// order of releases puts it, or at the end of its scope, also when an exception
// leaves early. A null handle is given back like any other.
template <class Flat>
class Owned {
public:
    explicit Owned(Flat value) : value_(value) {}
    ~Owned() {
        if (owned_) bridge::giveBack(value_);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    Flat get() const { return value_; }
    Flat* address() { return &value_; }  // for a flat out-parameter

    // No longer owned once its release has begun, even if the release throws.
    void giveBack() {
        owned_ = false;
        bridge::giveBack(value_);
    }

private:
    Flat value_;
    bool owned_ = true;
};

}  // namespace vrel::iface::pelto::bridge

#endif  // PELTO_SRC_BRIDGE_OWNED_H
