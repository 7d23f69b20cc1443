# Remakes the import library of a 32-bit DLL whose stdcall functions are
# exported under their plain names (linked with --kill-at).
#
# A program built with vbis4032.h calls VmxKill as _VmxKill@4, the stdcall
# name; the import library the linker writes beside a --kill-at DLL knows
# only _VmxKill, so such a program would not link. dlltool, given the
# decorated names and --kill-at, writes one that maps each decorated name to
# the plain name the DLL exports.
#
#   cmake -DDEF=... -DDLLTOOL=... -DDLL=name.dll -DIMPLIB=... -P this file
#
# DEF is what the linker wrote with --output-def: "VmxKill = VmxKill@4 @8".
file(STRINGS ${DEF} lines)
set(decorated "EXPORTS\n")
foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]+([A-Za-z0-9_]+) = ([A-Za-z0-9_]+@[0-9]+)")
        string(APPEND decorated "    ${CMAKE_MATCH_2}\n")
    elseif(line MATCHES "^[ \t]+([A-Za-z0-9_]+)")
        string(APPEND decorated "    ${CMAKE_MATCH_1}\n")
    endif()
endforeach()
file(WRITE ${DEF}.decorated ${decorated})
execute_process(COMMAND ${DLLTOOL} --kill-at --def ${DEF}.decorated --dllname ${DLL}
                        --output-lib ${IMPLIB}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${DLLTOOL} could not write ${IMPLIB}")
endif()
