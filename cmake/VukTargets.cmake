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

include(GoogleTest)

# A GoogleTest executable in tests/bin whose cases CTest runs one by one, in
# parallel and by name: <executable>.<suite>.<case>.
# vuk_gtest(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds per case] [RPATH_PLUGINS]
#           [RESOURCE_LOCK name: cases that must not run at the same time as each other])
function(vuk_gtest)
    cmake_parse_arguments(T "RPATH_PLUGINS" "NAME;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    vuk_warnings(${T_NAME})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VUK_TEST_BIN_DIR})
    if(T_RPATH_PLUGINS)
        set_target_properties(${T_NAME} PROPERTIES BUILD_RPATH "\$ORIGIN:\$ORIGIN/plugins")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set(properties TIMEOUT ${T_TIMEOUT})
    if(T_LABELS)
        list(APPEND properties LABELS ${T_LABELS})
    endif()
    if(T_RESOURCE_LOCK)
        list(APPEND properties RESOURCE_LOCK ${T_RESOURCE_LOCK})
    endif()
    # The cases are listed by running the executable after each build; a
    # sanitizer build on a busy machine needs far more than CMake's 5 s for it.
    # A parameterised case is named by its index or its name generator, not by
    # a dump of its value's bytes, which may differ from one build to the next.
    gtest_discover_tests(${T_NAME}
        TEST_PREFIX ${T_NAME}.
        NO_PRETTY_VALUES
        WORKING_DIRECTORY ${VUK_TEST_BIN_DIR}
        DISCOVERY_TIMEOUT 120
        PROPERTIES ${properties})
endfunction()

# A plug-in shared library: built into bin/ with only its C exports visible.
function(vuk_plugin target)
    add_library(${target} SHARED ${ARGN})
    vuk_warnings(${target})
    target_link_libraries(${target} PRIVATE vuk_plugin_logging vuk_plugin_support vuk_common Boost::boost Boost::thread Threads::Threads)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
    set_target_properties(${target} PROPERTIES PREFIX "lib")
endfunction()

# Adds each listed subdirectory; one that is listed but missing is a configure
# error. With VUK_ONLY set (a list such as "common;gdb/image;bench/image"),
# only those named are added, each matched with or without the prefix, so one
# area can be built while another is being written.
function(vuk_add_subdirs prefix)
    foreach(dir IN LISTS ARGN)
        set_property(GLOBAL APPEND PROPERTY VUK_AREAS "${prefix}${dir}" "${dir}")
        if(VUK_ONLY AND NOT "${prefix}${dir}" IN_LIST VUK_ONLY AND NOT "${dir}" IN_LIST VUK_ONLY)
            continue()
        endif()
        if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
            message(FATAL_ERROR "${prefix}${dir} is listed, but ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt does not exist")
        endif()
        add_subdirectory(${dir})
    endforeach()
endfunction()

# After every folder is added: a name in VUK_ONLY that no list holds is a typo.
function(vuk_check_only)
    get_property(areas GLOBAL PROPERTY VUK_AREAS)
    foreach(area IN LISTS VUK_ONLY)
        if(NOT area IN_LIST areas)
            list(REMOVE_DUPLICATES areas)
            list(JOIN areas " " known)
            message(FATAL_ERROR "VUK_ONLY names '${area}', which is none of: ${known}")
        endif()
    endforeach()
endfunction()

# Sets out to TRUE when every listed target exists. Only a VUK_ONLY build may
# lack one, its folder left out on purpose: then out is FALSE and the caller
# leaves out what needs it. In any other build a missing target is an error.
function(vuk_requires out)
    foreach(target IN LISTS ARGN)
        if(NOT TARGET ${target})
            file(RELATIVE_PATH here ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
            if(NOT VUK_ONLY)
                message(FATAL_ERROR "${here} needs ${target}, which no folder of the build defines")
            endif()
            message(STATUS "${here}: parts left out, they need ${target} (not in VUK_ONLY)")
            set(${out} FALSE PARENT_SCOPE)
            return()
        endif()
    endforeach()
    set(${out} TRUE PARENT_SCOPE)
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

# A fuzz target vuk_fuzz_<name> in fuzz/ of the build tree: a libFuzzer program
# in a VUK_FUZZ build, elsewhere a program that runs the target once per file
# given. The files in seeds/<name>/ and regressions/<name>/ beside the source
# (regressions: inputs that once failed) are replayed as the CTest case
# vuk_fuzz_<name>, so every test build, the sanitizer builds included, checks them.
# vuk_fuzzer(NAME name SOURCES ... [LIBS ...] [INTERNAL library whose private headers it reads])
function(vuk_fuzzer)
    cmake_parse_arguments(F "" "NAME;INTERNAL" "SOURCES;LIBS" ${ARGN})
    set(target vuk_fuzz_${F_NAME})
    add_executable(${target} ${F_SOURCES})
    vuk_warnings(${target})
    target_link_libraries(${target} PRIVATE ${F_LIBS})
    if(F_INTERNAL)
        vuk_internal_headers(${target} ${F_INTERNAL})
    endif()
    if(VUK_FUZZ)
        target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    else()
        target_link_libraries(${target} PRIVATE vuk_fuzz_replay)
    endif()
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(vuk_fuzzers ${target})
    file(GLOB inputs CONFIGURE_DEPENDS
        ${CMAKE_CURRENT_SOURCE_DIR}/seeds/${F_NAME}/*
        ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${F_NAME}/*)
    if(inputs)
        add_test(NAME ${target} COMMAND ${target} ${inputs})
        set_tests_properties(${target} PROPERTIES TIMEOUT 300 LABELS fuzz)
    endif()
endfunction()
