set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.74 REQUIRED COMPONENTS thread chrono date_time filesystem program_options)
find_package(Threads REQUIRED)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
find_path(RAPIDXML_INCLUDE_DIR rapidxml.hpp PATH_SUFFIXES rapidxml REQUIRED)
add_library(vuk_rapidjson INTERFACE)
target_include_directories(vuk_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})
add_library(vuk_rapidxml INTERFACE)
target_include_directories(vuk_rapidxml SYSTEM INTERFACE ${RAPIDXML_INCLUDE_DIR})

find_package(PkgConfig REQUIRED)
pkg_check_modules(LUA54 REQUIRED IMPORTED_TARGET lua5.4)

if(VUK_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
