# The inspector storetool and its tests. Included from the store library's
# CMakeLists.txt, after the targets vbis4032 and project_options exist.
#
# storetool uses only the public C interface, so it links the shared library
# like any other program of the suite would.

add_executable(storetool ${CMAKE_CURRENT_LIST_DIR}/storetool.cc)
vbis_add_version_info(storetool storetool.exe "Ispezione degli archivi vbis4032")
target_link_libraries(storetool PRIVATE vbis4032 project_options)
if(WIN32)
    # Standard streams in binary mode: the same output bytes as on Linux.
    target_sources(storetool PRIVATE ${CMAKE_CURRENT_LIST_DIR}/storetool_windows.cc)
endif()

# The tests make stores through the C interface and run the built binary.
if(WIN32)
    # storetool_test_windows.cc has the main: the program is its own second
    # process.
    add_executable(storetool_test ${CMAKE_CURRENT_LIST_DIR}/storetool_test.cc
                                  ${CMAKE_CURRENT_LIST_DIR}/storetool_test_windows.cc)
    target_link_libraries(storetool_test PRIVATE vbis4032 project_options GTest::gtest)
else()
    add_executable(storetool_test ${CMAKE_CURRENT_LIST_DIR}/storetool_test.cc
                                  ${CMAKE_CURRENT_LIST_DIR}/storetool_test_posix.cc)
    target_link_libraries(storetool_test PRIVATE vbis4032 project_options GTest::gtest_main)
endif()
target_compile_definitions(storetool_test PRIVATE STORETOOL_PATH="$<TARGET_FILE:storetool>")
add_dependencies(storetool_test storetool)
gtest_discover_tests(storetool_test PROPERTIES LABELS store)
