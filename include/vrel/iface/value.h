// The holder pattern of every value type: Value<Impl> owns one IValue<Impl>.
#ifndef VREL_IFACE_VALUE_H
#define VREL_IFACE_VALUE_H

namespace vrel::iface {

// What a value type's implementation object offers its holder.
template <class Impl>
struct IValue {
    // A new object, owned by the caller, with an equal but independent value.
    virtual IValue* clone() const = 0;
    // Takes the value of other; returns the object the holder keeps from then on.
    virtual IValue* assign(const IValue* other) = 0;
    // Ends the object.
    virtual void release() = 0;
    // Access for change. May first put another object (a private copy) into holder.
    virtual Impl* get(IValue*& holder) = 0;
    // Access for reading.
    virtual const Impl* get() const = 0;

protected:
    virtual ~IValue() = default;
};

// The base of each value type. Copies clone the implementation object; there
// are no move members, so a moved-from value keeps its value.
template <class Impl>
class Value {
protected:
    explicit Value(IValue<Impl>* impl) : impl_(impl) {}
    Value(const Value& other) : impl_(other.impl_->clone()) {}
    ~Value() {
        impl_->release();
        impl_ = nullptr;
    }

    Value& operator=(const Value& other) {
        if (&other != this) impl_ = impl_->assign(other.impl_);
        return *this;
    }

    Impl* get() { return impl_->get(impl_); }
    const Impl* get() const { return impl_->get(); }

    IValue<Impl>* impl_;  // owned; never null while the holder lives
};

}  // namespace vrel::iface

#endif  // VREL_IFACE_VALUE_H
