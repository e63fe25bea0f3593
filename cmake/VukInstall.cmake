# Where an installation puts things (GNUInstallDirs), and the rules that put
# them there. Included before the folders, so that they can use the
# directories; vuk_install() runs after them and installs the targets by name,
# wherever they are defined. A VUK_ONLY build installs what it has.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VUK_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/vuk/plugins)
set(VUK_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vuk)
set(VUK_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The run path that leads an installed program in bin/ to the plug-ins, relative
# to the program, so that the installed tree can be moved as a whole (DESTDIR,
# a package unpacked anywhere).
file(RELATIVE_PATH VUK_BIN_TO_PLUGINS /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${VUK_INSTALL_PLUGINDIR})
set(VUK_INSTALL_PLUGIN_RPATH "\$ORIGIN/${VUK_BIN_TO_PLUGINS}")

# Installs those of the named targets that this build defines.
function(vuk_install_targets destination)
    foreach(target IN LISTS ARGN)
        if(TARGET ${target})
            install(TARGETS ${target} DESTINATION ${destination})
        endif()
    endforeach()
endfunction()

# The external-mode library with its header, a CMake package (vuk::extmode)
# and a pkg-config file (vuk-extmode).
function(vuk_install_extmode)
    if(NOT TARGET VukExtModeServer)
        return()
    endif()
    install(TARGETS VukExtModeServer EXPORT vukTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vuk/extmode)
    install(EXPORT vukTargets NAMESPACE vuk:: DESTINATION ${VUK_INSTALL_CMAKEDIR})
    set(config ${PROJECT_BINARY_DIR}/cmake)
    configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vukConfig.cmake.in ${config}/vukConfig.cmake
        INSTALL_DESTINATION ${VUK_INSTALL_CMAKEDIR})
    write_basic_package_version_file(${config}/vukConfigVersion.cmake COMPATIBILITY SameMajorVersion)
    install(FILES ${config}/vukConfig.cmake ${config}/vukConfigVersion.cmake DESTINATION ${VUK_INSTALL_CMAKEDIR})

    # The .pc file finds the prefix from its own place, like the CMake package.
    file(RELATIVE_PATH VUK_PC_TO_PREFIX /prefix/${VUK_INSTALL_PKGCONFIGDIR} /prefix)
    string(REGEX REPLACE "/$" "" VUK_PC_TO_PREFIX ${VUK_PC_TO_PREFIX})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/vuk-extmode.pc.in ${config}/vuk-extmode.pc @ONLY)
    install(FILES ${config}/vuk-extmode.pc DESTINATION ${VUK_INSTALL_PKGCONFIGDIR})
endfunction()

# README, the Lua module reference (under lua/, where the README's links lead),
# the licence, and the Debian change log that every package carries.
function(vuk_install_docs)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/lua/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/lua)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
    install(FILES ${VUK_DEBIAN_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
endfunction()

function(vuk_install)
    vuk_install_targets(${CMAKE_INSTALL_BINDIR} vuk-gdb vuk-lua)
    vuk_install_targets(${VUK_INSTALL_PLUGINDIR} VukSocketSerial VukIpcSerial VukBoostSerial)
    vuk_install_extmode()
    vuk_install_docs()
endfunction()
