# Fails when a source of the transport includes one of a layer above its own.
#   cmake -DSOURCE_DIR=<platform/transport/src> -P check_layers.cmake
# A layer is a folder of src/, lowest first; the C API sits at the top, in
# src/ itself. A file includes another of the transport by its path from src/
# ("io/loop.h"), so that the include names the layer; the generated schema
# (wire.capnp.h) and the public headers (<pelto/...>) are no layer.
set(layers base io threads rpc calls)
set(top_rank 5)
list(JOIN layers ", " shown)

if(NOT IS_DIRECTORY "${SOURCE_DIR}")
    message(FATAL_ERROR "check_layers: give -DSOURCE_DIR=<the transport's src folder>")
endif()

get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
if(NOT sources)
    message(FATAL_ERROR "check_layers: no sources in ${SOURCE_DIR}")
endif()
list(SORT sources)
set(faults "")
foreach(source IN LISTS sources)
    if(source MATCHES "^([^/]+)/")
        list(FIND layers "${CMAKE_MATCH_1}" rank)
        if(rank LESS 0)
            string(APPEND faults "  ${source}: in ${CMAKE_MATCH_1}/, which is no layer (${shown})\n")
            continue()
        endif()
        set(layer "${CMAKE_MATCH_1}")
    else()
        set(rank ${top_rank})
        set(layer "the C API")
    endif()
    file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
        if(included STREQUAL "wire.capnp.h")
            continue()
        endif()
        if(NOT included MATCHES "^([^/]+)/")
            string(APPEND faults "  ${source}: includes \"${included}\" without its layer's folder\n")
            continue()
        endif()
        list(FIND layers "${CMAKE_MATCH_1}" included_rank)
        if(included_rank LESS 0)
            string(APPEND faults "  ${source}: includes \"${included}\", in no layer (${shown})\n")
        elseif(included_rank GREATER rank)
            string(APPEND faults
                   "  ${source}: includes \"${included}\", of ${CMAKE_MATCH_1}/, above its own layer (${layer})\n")
        endif()
    endforeach()
endforeach()

if(faults)
    message(FATAL_ERROR "check_layers: the transport's layers, lowest first, are ${shown}, then the C API; "
                        "a file includes only files of its own layer or of those below:\n${faults}")
endif()
list(LENGTH sources count)
message(STATUS "check_layers: ${count} sources, no include goes up a layer")
