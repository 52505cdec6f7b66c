// The component's ownership vocabulary: Owned, a flat handle or string that a
// member owns for the length of its work, and onFailure, the one way an
// unfinished step is undone.
#ifndef PELTO_SRC_BASE_OWNED_H
#define PELTO_SRC_BASE_OWNED_H

#include <pelto/common.h>
#include <pelto/common_lists.h>

#include <utility>

namespace vrel::iface::pelto::bridge {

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
        if (owned_) ::pelto::lists::release(value_);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    Flat get() const { return value_; }
    Flat* address() { return &value_; }  // for a flat out-parameter

    // Gives the value back now. It is no longer owned once its release has
    // begun, even if the release throws.
    void reset() {
        if (std::exchange(owned_, false)) ::pelto::lists::release(value_);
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

#endif  // PELTO_SRC_BASE_OWNED_H
