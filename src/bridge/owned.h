// The component's ownership vocabulary: Owned, a flat handle or string that a
// member owns for the length of its work, and onFailure, the one way an
// unfinished step is undone.
#ifndef PELTO_SRC_BRIDGE_OWNED_H
#define PELTO_SRC_BRIDGE_OWNED_H

#include <pelto/common.h>
#include <pelto/common_lists.h>

#include <utility>

namespace vrel::iface::pelto::bridge {

// How each flat type is given back. Flat integers, booleans and results own
// nothing; strings are destructed; curves, values and objects lose a reference.
inline void giveBack(pelto__int_t) {}
inline void giveBack(pelto__boolean_t) {}
inline void giveBack(pelto__string_h string) { pelto_string__destruct(string); }
inline void giveBack(pelto_curve_t* curve) { pelto_curve__remove_ref(curve); }
#define PELTO_GIVE_BACK(x, Name) \
    inline void giveBack(pelto_##x##_t* handle) { pelto_##x##__remove_ref(handle); }
PELTO_VALUE_TYPES(PELTO_GIVE_BACK)
PELTO_OBJECT_TYPES(PELTO_GIVE_BACK)
#undef PELTO_GIVE_BACK

// A flat value a member owns: given back by reset() where the member's order
// of releases puts it, or at the end of its scope when an exception leaves
// early; release() hands it on instead. A null handle is given back like any
// other.
//
// The release rule, kept by every member of the component: a release
// (__remove_ref, pelto_string__destruct) gives its reference back even when it
// throws. A flat layer cannot fail a release before it has released: it can
// only pass on what a destroy callback threw (an implementation's
// stubDestroyed), after the object is freed. So a reference whose release
// throws is gone all the same and is never released again: a second release
// would free a freed object, where a lost one would only leak.
template <class Flat>
class Owned {
public:
    explicit Owned(Flat value) : value_(value) {}
    ~Owned() {
        if (owned_) giveBack(value_);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    Flat get() const { return value_; }
    Flat* address() { return &value_; }  // for a flat out-parameter

    // Gives the value back now. It is no longer owned once its release has
    // begun, even if the release throws.
    void reset() {
        if (std::exchange(owned_, false)) giveBack(value_);
    }

    // The caller owns the value from now on.
    Flat release() {
        owned_ = false;
        return value_;
    }

private:
    Flat value_;
    bool owned_ = true;
};

// Runs work and returns what it returns. When work throws, undo runs inside
// the handler and the exception goes on; an undo that throws in turn (a
// release passing on what a destroy callback threw) replaces it, where a
// destructor would end the process.
template <class Work, class Undo>
decltype(auto) onFailure(Work&& work, Undo&& undo) {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        std::forward<Undo>(undo)();
        throw;
    }
}

}  // namespace vrel::iface::pelto::bridge

#endif  // PELTO_SRC_BRIDGE_OWNED_H
