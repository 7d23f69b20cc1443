# Resources of the Windows build's files: version information in Italian from
# the project's one version, and for the program its icon and manifest. Does
# nothing elsewhere.
#
#   vbis_add_version_info(TARGET FILE_NAME DESCRIPTION [PROGRAM])
#
# PROGRAM adds the program's icon (the first, which Explorer shows and the
# window takes) and its manifest.
function(vbis_add_version_info target file_name description)
    if(NOT WIN32)
        return()
    endif()
    set(resources ${PROJECT_SOURCE_DIR}/packaging/windows/resources)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "SHARED_LIBRARY")
        set(VBIS_FILE_TYPE VFT_DLL)
    else()
        set(VBIS_FILE_TYPE VFT_APP)
    endif()
    set(VBIS_FILE_NAME ${file_name})
    set(VBIS_INTERNAL_NAME ${target})
    set(VBIS_FILE_DESCRIPTION ${description})
    set(VBIS_EXTRA_RESOURCES "")
    if(ARGN STREQUAL "PROGRAM")
        configure_file(${resources}/ricostruisci-velko.manifest.in
                       ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest @ONLY)
        set(VBIS_EXTRA_RESOURCES "1 ICON \"${resources}/ricostruisci-velko.ico\"
1 24 \"${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest\"")
        set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
                     ${resources}/ricostruisci-velko.ico)
    endif()
    configure_file(${resources}/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc
                   @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}-version.rc)
endfunction()
