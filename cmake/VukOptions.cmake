option(VUK_BUILD_TESTS "Build the test suite" ON)
option(VUK_BUILD_BENCH "Build the benchmarks" ON)
option(VUK_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
# Development and CI builds (scripts/build) turn it on; a user's build of a
# release must not fail on a warning that a newer compiler adds.
option(VUK_WERROR "Treat compiler warnings as errors" OFF)
set(VUK_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
set_property(CACHE VUK_SANITIZE PROPERTY STRINGS "" address thread)

if(VUK_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
    # GCC's flow analysis sees through ASan's instrumentation badly and reports
    # uninitialised members inside libstdc++ (std::regex's std::function moves);
    # the plain build keeps the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-maybe-uninitialized)
    endif()
elseif(VUK_SANITIZE STREQUAL "thread")
    # -Wno-tsan: GCC warns that Asio's fences are not modelled; its queues are
    # mutex-guarded, which TSan does see.
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
    add_link_options(-fsanitize=thread)
elseif(NOT VUK_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VUK_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The sanitizers' dlopen interceptor hides the caller's RUNPATH, so plug-ins
# would not be found through $ORIGIN; the executable's RPATH applies to every
# lookup and keeps run-path loading working in sanitizer builds.
if(VUK_SANITIZE)
    add_link_options(-Wl,--disable-new-dtags)
endif()

if(VUK_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "VUK_FUZZ needs clang: configure with CC=clang CXX=clang++")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# Only what a module exports on purpose is visible from it.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
