# The listings of docs/protocol.md against wire.capnp: every interface of the
# schema is listed, and every declaration listed is the schema's, comments and
# spacing aside.
#   cmake -DDOC=<protocol.md> -DSCHEMA=<wire.capnp> -P check_protocol_listing.cmake

# The declarations `interface|struct Name { ... }` of a text, comments and
# spacing taken out, as NAME_<Name> in the caller's scope and their names in
# <prefix>_NAMES.
function(declarations text prefix)
    string(REGEX REPLACE "#[^\n]*" "" text "${text}")
    string(REGEX MATCHALL "(interface|struct) [A-Za-z]+ *{[^}]*}" found "${text}")
    set(names "")
    foreach(declaration IN LISTS found)
        string(REGEX REPLACE "[ \t\r\n]+" " " declaration "${declaration}")
        string(REGEX REPLACE "^(interface|struct) ([A-Za-z]+).*" "\\2" name "${declaration}")
        list(APPEND names ${name})
        set(${prefix}_${name} "${declaration}" PARENT_SCOPE)
    endforeach()
    set(${prefix}_NAMES "${names}" PARENT_SCOPE)
endfunction()

file(READ "${SCHEMA}" schema)
file(READ "${DOC}" doc)
# CMake splits lists at semicolons, so they stand replaced while the texts are compared.
string(REPLACE ";" "<semicolon>" schema "${schema}")
string(REPLACE ";" "<semicolon>" doc "${doc}")
# Only what the document shows as Cap'n Proto.
string(REGEX MATCHALL "```capnp[^`]*```" blocks "${doc}")
string(REPLACE ";" "\n" listed "${blocks}")

declarations("${schema}" wire)
declarations("${listed}" doc)

set(failed FALSE)
foreach(name IN LISTS doc_NAMES)
    if(NOT DEFINED wire_${name})
        message(SEND_ERROR "docs/protocol.md lists ${name}, which wire.capnp does not declare")
        set(failed TRUE)
    elseif(NOT "${doc_${name}}" STREQUAL "${wire_${name}}")
        string(REPLACE "<semicolon>" ";" shown "docs:   ${doc_${name}}\n  schema: ${wire_${name}}")
        message(SEND_ERROR "docs/protocol.md lists ${name} otherwise than wire.capnp:\n  ${shown}")
        set(failed TRUE)
    endif()
endforeach()
foreach(name IN LISTS wire_NAMES)
    string(REGEX MATCH "^interface ${name}" isInterface "${wire_${name}}")
    if(isInterface AND NOT DEFINED doc_${name})
        message(SEND_ERROR "docs/protocol.md does not list interface ${name} of wire.capnp")
        set(failed TRUE)
    endif()
endforeach()
if(NOT failed)
    list(LENGTH doc_NAMES count)
    message(STATUS "docs/protocol.md lists ${count} declarations as wire.capnp has them")
endif()
