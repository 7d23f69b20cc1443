# Checks that the shared library exports exactly the functions listed in
# EXPECTED, by their plain names: a 32-bit DLL's stdcall functions exported
# as "VmxKill@4" or "_VmxKill@4" would not be found by the programs that look
# them up by name, and fail here. On Linux nm lists its defined dynamic
# symbols; for a Windows DLL (OBJDUMP set to the cross objdump) the names come
# from its export table.
cmake_policy(SET CMP0007 NEW)
if(DEFINED OBJDUMP AND NOT OBJDUMP STREQUAL "")
    execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}")
    endif()
    # The name table: "[Ordinal/Name Pointer] Table", then one "\t[   0] Name"
    # line per export, up to an empty line.
    set(symbols "")
    string(FIND "${out}" "[Ordinal/Name Pointer] Table" at)
    if(at GREATER_EQUAL 0)
        string(SUBSTRING "${out}" ${at} -1 table)
        string(FIND "${table}" "\n\n" end)
        string(SUBSTRING "${table}" 0 ${end} table)
        # Brackets would upset CMake's lists: "[   0]" becomes "|   0|".
        string(REGEX REPLACE "[][]" "|" table "${table}")
        string(REGEX MATCHALL "\t\\| *[0-9]+\\| [^\n]+" entries "${table}")
        foreach(entry IN LISTS entries)
            string(REGEX REPLACE "^.*\\| " "" name "${entry}")
            list(APPEND symbols "${name}")
        endforeach()
    endif()
else()
    execute_process(COMMAND nm -D --defined-only --format=just-symbols ${LIBRARY}
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "nm failed on ${LIBRARY}")
    endif()
    string(REPLACE "\n" ";" symbols "${out}")
endif()
list(FILTER symbols EXCLUDE REGEX "^$")
list(SORT symbols)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT symbols STREQUAL expected)
    message(FATAL_ERROR "exported symbols differ\n  exported: ${symbols}\n  expected: ${expected}")
endif()
