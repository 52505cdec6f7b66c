# Compares the dynamic symbols that a shared library defines with a list kept in
# the tree, so that every change of the exported interface is deliberate.
#   cmake -DNM=<nm> -DLIBRARY=<lib> -DEXPECTED=<list> [-DUPDATE=ON] -P check_exported_symbols.cmake
# Names are compared demangled and without addresses or kinds (the compilers
# differ in the kind letters). The vtable of IReference, whose only virtual
# function is pure, is emitted wherever it is needed, so it is left out.
execute_process(COMMAND ${NM} -DC --defined-only ${LIBRARY}
    OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(actual "")
foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
    if(name STREQUAL "" OR name STREQUAL "vtable for vrel::iface::IReference")
        continue()
    endif()
    list(APPEND actual "${name}")
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)

if(UPDATE)
    list(JOIN actual "\n" text)
    file(WRITE ${EXPECTED} "${text}\n")
    message(STATUS "wrote ${EXPECTED}")
    return()
endif()

file(STRINGS ${EXPECTED} expected)
set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
    list(JOIN missing "\n  " missing_text)
    list(JOIN extra "\n  " extra_text)
    message(FATAL_ERROR "The exported symbols of ${LIBRARY} differ from ${EXPECTED}.\n"
        "Missing:\n  ${missing_text}\nNot in the list:\n  ${extra_text}\n"
        "If the change is deliberate, run the check with -DUPDATE=ON.")
endif()
list(LENGTH actual count)
message(STATUS "${count} exported symbols, as listed")
