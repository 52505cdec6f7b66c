// The check of the whole schema, and the declarations the lists ask for.
#include "calls/schema_check.h"

#include "calls/wire_kinds.h"
#include "calls/wire_schema.h"

namespace pelto::transport {

namespace {

// The results of the lookups are dropped by the comma fold: a mismatch shows only as an exception,
// which leaves the operations after it unvisited.
template <class... Ops>
void buildOperations(lists::List<Ops...>) {
    (OperationWire<Ops>::get(), ...);
}

template <class H>
void checkValue() {
    ValueWire<H>::get();
}

template <class H>
void checkObject() {
    using Object = lists::ObjectTraits<H>;
    // Compared before any operation's table is built, so a schema with 4 methods against a list of
    // 5 is reported as a whole. StubServer::dispatch indexes its handlers by method ordinal, so
    // the list and the interface must line up.
    if (interfaceSchema<H>().getMethods().size() != Object::Operations::size) {
        throw SchemaMismatch(std::string("interface ") + Object::Name + " has other methods");
    }
    buildOperations(typename Object::Operations{});
}

// ---- the declarations the lists ask for ---------------------------------------

template <class... F>
std::string fieldsText(lists::List<F...>) {
    std::string text;
    // The comma fold runs left to right, so a field's number is its position in the list: the
    // first gets @0, and one inserted in the middle renumbers those after it.
    unsigned ordinal = 0;
    ((text +=
      std::string("  ") + F::Name + " @" + std::to_string(ordinal++) + " :" + Wire<typename F::Kind>::text() + ";\n"),
     ...);
    return text;
}

template <class H>
std::string expectedValue() {
    using Value = lists::ValueTraits<H>;
    return std::string("struct ") + Value::Name + " {\n" + fieldsText(typename Value::Fields{}) + "}\n";
}

// For slot 2, one argument and a result this gives "Name @2 (arg0 :T, thread :UInt64, nestedIn
// :UInt64) -> (result :R);". ProxyCall sets the last two parameters on each request and StubCall
// reads them back.
template <class Op, class... A>
std::string methodText(unsigned slot, lists::List<A...>) {
    std::string text = std::string("  ") + Op::Name + " @" + std::to_string(slot) + " (";
    // Each argument may end in a comma because the thread parameter follows in every case, even
    // with no arguments.
    unsigned index = 0;
    ((text += "arg" + std::to_string(index++) + " :" + Wire<A>::text() + ", "), ...);
    text += "thread :UInt64, nestedIn :UInt64)";
    std::string results;
    if constexpr (!std::is_same_v<typename Op::Result, lists::Void>) {
        results = "result :" + Wire<typename Op::Result>::text();
    }
    // Over an empty argument list this fold is false, so such an operation gets no out field.
    if constexpr ((std::is_same_v<A, lists::IntOut> || ...)) {
        results += std::string(results.empty() ? "" : ", ") + "out :Int32";
    }
    if (!results.empty()) text += " -> (" + results + ")";
    return text + ";\n";
}

template <class... Ops>
std::string methodsText(lists::List<Ops...>) {
    std::string text;
    unsigned slot = 0;
    ((text += methodText<Ops>(slot++, typename Ops::Arguments{})), ...);
    return text;
}

template <class H>
std::string expectedObject() {
    using Object = lists::ObjectTraits<H>;
    return std::string("interface ") + Object::Name + " {\n" + methodsText(typename Object::Operations{}) + "}\n";
}

// Takes the declaration as a callable, so its text is built only on a mismatch. A type adds at
// most one entry, as its check stops at the first throw; exceptions of other types pass through.
template <class Check, class Expected>
void collect(std::vector<WireMismatch>& mismatches, Check check, Expected expected) {
    try {
        check();
    } catch (const SchemaMismatch& mismatch) {
        mismatches.push_back({mismatch.what(), expected()});
    }
}

}  // namespace

// One try block spans both lists, so the first mismatch ends the check, and values come before
// objects.
std::string checkWireSchema() {
    try {
#define PELTO_TRANSPORT_CHECK_VALUE(x, Name) checkValue<pelto_##x##_t>();
        PELTO_VALUE_TYPES(PELTO_TRANSPORT_CHECK_VALUE)
#undef PELTO_TRANSPORT_CHECK_VALUE
#define PELTO_TRANSPORT_CHECK_OBJECT(x, ...) checkObject<pelto_##x##_t>();
        PELTO_OBJECT_TYPES(PELTO_TRANSPORT_CHECK_OBJECT)
#undef PELTO_TRANSPORT_CHECK_OBJECT
    } catch (const SchemaMismatch& mismatch) {
        return mismatch.what();
    }
    return {};
}

// Here each type is caught on its own in collect, so one mismatch does not hide those of later
// types.
std::vector<WireMismatch> wireMismatches() {
    std::vector<WireMismatch> mismatches;
#define PELTO_TRANSPORT_COLLECT_VALUE(x, Name) \
    collect(mismatches, checkValue<pelto_##x##_t>, expectedValue<pelto_##x##_t>);
    PELTO_VALUE_TYPES(PELTO_TRANSPORT_COLLECT_VALUE)
#undef PELTO_TRANSPORT_COLLECT_VALUE
#define PELTO_TRANSPORT_COLLECT_OBJECT(x, ...) \
    collect(mismatches, checkObject<pelto_##x##_t>, expectedObject<pelto_##x##_t>);
    PELTO_OBJECT_TYPES(PELTO_TRANSPORT_COLLECT_OBJECT)
#undef PELTO_TRANSPORT_COLLECT_OBJECT
    return mismatches;
}

}  // namespace pelto::transport
