// Flat objects that record every operation they receive, with its arguments as
// text (flat_text.h), in the process's flat journal, then do what a script
// says. Written against the flat interface only, as a C peer would be.
#ifndef PELTO_TESTS_TRANSPORT_RECORDER_H
#define PELTO_TESTS_TRANSPORT_RECORDER_H

#include <pelto/common_lists.h>

#include <mutex>
#include <string>
#include <utility>

#include "flat_text.h"

namespace transport_test {

inline constexpr pelto__int_t kRecorderTag = 2;  // a binding of its own, not the component's

// The calls this process's recorders received, in order.
class FlatJournal {
public:
    static FlatJournal& instance() {
        static auto* const journal = new FlatJournal;
        return *journal;
    }

    template <class Op, class... A, class... Arguments>
    void record(lists::List<A...>, [[maybe_unused]] Arguments... arguments) {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::string entry = std::string(Op::name) + "(";
        [[maybe_unused]] const char* separator = "";
        ((entry += separator, separator = ",", entry += FlatText<A>::of(arguments)), ...);
        text_ += entry + ")\n";
    }

    // Every entry so far, each ending in '\n'.
    std::string take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(text_, {});
    }

private:
    std::mutex mutex_;
    std::string text_;
};

// Does nothing and returns the flat defaults.
struct PassiveScript {
    template <class Op, class... Arguments>
    static typename Op::Result::Flat respond(typename Op::Handle*, Arguments...) {
        using Flat = typename Op::Result::Flat;
        if constexpr (std::is_same_v<Flat, pelto__string_h>) {
            return pelto_string__construct("");
        } else if constexpr (!std::is_void_v<Flat>) {
            return nullptr;
        }
    }
};

template <class Op, class Script, class Arguments = typename Op::Arguments>
struct Record;
template <class Op, class Script, class... A>
struct Record<Op, Script, lists::List<A...>> {
    static typename Op::Result::Flat call(typename Op::Handle* self, typename A::Flat... arguments) {
        FlatJournal::instance().record<Op>(lists::List<A...>{}, arguments...);
        return Script::template respond<Op>(self, arguments...);
    }
};

template <class H, class Script, class... Ops>
typename lists::ObjectTraits<H>::Callbacks recorderCallbacks(lists::List<Ops...>) {
    typename lists::ObjectTraits<H>::Callbacks callbacks{};
    ((callbacks.*(Ops::callback) = &Record<Ops, Script>::call), ...);
    return callbacks;
}

// A new recorder, with one reference for the caller.
template <class H, class Script = PassiveScript>
H* makeRecorder() {
    static const auto callbacks = recorderCallbacks<H, Script>(typename lists::ObjectTraits<H>::Operations{});
    return lists::ObjectTraits<H>::construct(callbacks, nullptr, kRecorderTag, nullptr);
}

}  // namespace transport_test

#endif  // PELTO_TESTS_TRANSPORT_RECORDER_H
