# Warnings for our own code only; third-party headers come in as SYSTEM. They
# are errors with VUK_WERROR.
function(vuk_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VUK_WERROR}>:-Werror>)
endfunction()

# A library's interface headers live under include/vuk/<its folder>/ and are
# public; the headers beside its sources are private to it.
function(vuk_headers target)
    target_include_directories(${target}
        PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# For white-box tests and fuzz targets only: also reach a library's private headers.
function(vuk_internal_headers target library)
    get_target_property(dir ${library} SOURCE_DIR)
    target_include_directories(${target} PRIVATE ${dir})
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

# Adds each listed subdirectory that has a CMakeLists.txt. With VUK_ONLY set
# (a list such as "common;gdb/image;fixtures;bench/image"), only those listed
# are added, so one area can be built while another is being written.
function(vuk_add_subdirs prefix)
    foreach(dir IN LISTS ARGN)
        if(VUK_ONLY AND NOT "${prefix}${dir}" IN_LIST VUK_ONLY AND NOT "${dir}" IN_LIST VUK_ONLY)
            continue()
        endif()
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
            add_subdirectory(${dir})
        endif()
    endforeach()
endfunction()

# A benchmark program in bench/bin and a target that builds and runs it; never run by CTest.
# vuk_bench(TARGET exe RUN run-target SOURCES ... [LIBS ...] [ARGS ...])
function(vuk_bench)
    cmake_parse_arguments(B "" "TARGET;RUN" "SOURCES;LIBS;ARGS" ${ARGN})
    add_executable(${B_TARGET} ${B_SOURCES})
    vuk_warnings(${B_TARGET})
    target_link_libraries(${B_TARGET} PRIVATE ${B_LIBS})
    set_target_properties(${B_TARGET} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench/bin)
    add_custom_target(${B_RUN} COMMAND ${B_TARGET} ${B_ARGS} DEPENDS ${B_TARGET} USES_TERMINAL)
endfunction()
