// Language support: scoped locks keyed by a type identity.
#ifndef VREL_LANG_SYNCHRONIZE_H
#define VREL_LANG_SYNCHRONIZE_H

#include <typeinfo>

namespace vrel::lang {

class IObject {
public:
    virtual ~IObject();

    // The caller identity of code that acts for no particular object.
    static const IObject* getNoCaller();
};

// Holds the lock of one type identity from construction to destruction. All
// Synchronize objects made from the same type identity exclude each other across
// threads; a thread that holds a lock may take it again. Once a type identity has
// been seen, taking and releasing its lock allocates nothing.
class Synchronize {
public:
    Synchronize(const std::type_info& type, const IObject* caller);
    ~Synchronize();

    Synchronize(const Synchronize&) = delete;
    Synchronize& operator=(const Synchronize&) = delete;

private:
    void* lock_;
};

}  // namespace vrel::lang

#endif  // VREL_LANG_SYNCHRONIZE_H
