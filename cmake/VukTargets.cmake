# Warnings are errors for our own code only; third-party headers come in as SYSTEM.
function(vuk_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A GoogleTest executable registered with CTest; the binary goes to tests/bin.
# vuk_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...] [RPATH_PLUGINS])
function(vuk_gtest)
    cmake_parse_arguments(T "RPATH_PLUGINS" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    vuk_warnings(${T_NAME})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VUK_TEST_BIN_DIR})
    if(T_RPATH_PLUGINS)
        set_target_properties(${T_NAME} PROPERTIES BUILD_RPATH "\$ORIGIN:\$ORIGIN/plugins")
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} WORKING_DIRECTORY ${VUK_TEST_BIN_DIR})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 300 LABELS "${T_LABELS}")
endfunction()

# A plug-in shared library: built into bin/ with only its C exports visible.
function(vuk_plugin target)
    add_library(${target} SHARED ${ARGN})
    vuk_warnings(${target})
    target_link_libraries(${target} PRIVATE vuk_plugin_logging vuk_common Boost::boost Boost::thread Threads::Threads)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
    set_target_properties(${target} PROPERTIES PREFIX "lib")
endfunction()
