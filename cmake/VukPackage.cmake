# The Debian package: `cpack -G DEB` in a build folder packs what
# `cmake --install` installs, under /usr. Its version is the project's, as are
# the library's SONAME and `vuk-gdb --help`.
set(VUK_PACKAGE_MAINTAINER "vuk maintainers <maintainers@users.noreply.c-seed-8a5b0de6.example>"
    CACHE STRING "Maintainer named by the Debian package and its change log")

# A package whose version has no Debian revision is native: its change log is
# changelog.gz, compressed the way Debian wants (-9, no name or time stamp).
# The date follows SOURCE_DATE_EPOCH when that is set.
function(vuk_debian_changelog out)
    string(TIMESTAMP VUK_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
    set(dir ${PROJECT_BINARY_DIR}/debian)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${dir}/changelog @ONLY)
    find_program(VUK_GZIP gzip REQUIRED)
    execute_process(COMMAND ${VUK_GZIP} -9nkf ${dir}/changelog RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "gzip could not compress ${dir}/changelog")
    endif()
    set(${out} ${dir}/changelog.gz PARENT_SCOPE)
endfunction()
vuk_debian_changelog(VUK_DEBIAN_CHANGELOG)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vuk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${VUK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "target-support tools for embedded development")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Debian description: CPack puts the summary first and indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vuk-gdb programs firmware into a target through a GDB server, over TCP,
shared memory or a serial port (transport plug-ins), and can start the
server itself. libVukExtModeServer serves external-mode data between a host
application and TALVO (C interface, pkg-config vuk-extmode, CMake package
vuk). vuk-lua is a Lua 5.4 interpreter with modules for JSON, XML, files,
processes, HTTP on loopback and Model Context Protocol servers.")
# The run-time dependencies (Boost's libraries, Lua 5.4) as dpkg-shlibdeps
# finds them in the binaries; a shlibs file and the ldconfig trigger for the
# library (CPack adds ldconfig calls to postinst and postrm as well, which
# Debian no longer asks for but which do no harm).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian-triggers ${PROJECT_BINARY_DIR}/debian/triggers COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
