# Installed like any CMake package: find_package(ultraSound_SDK) and pkg-config.
# Components: library (the shared library alone), dev (what a build against it needs),
# tools, python and ros; each becomes one Debian package.
include(CMakePackageConfigHelpers)

install(TARGETS ultraSound_SDK EXPORT ultraSound_SDKTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(DIRECTORY include/ultrasound DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
set(ULTRASOUND_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ultraSound_SDK)
install(EXPORT ultraSound_SDKTargets NAMESPACE ultraSound_SDK:: DESTINATION ${ULTRASOUND_CMAKE_DIR}
    COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ultraSound_SDKConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDKConfig.cmake INSTALL_DESTINATION ${ULTRASOUND_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDKConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDKConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDKConfigVersion.cmake
    DESTINATION ${ULTRASOUND_CMAKE_DIR} COMPONENT dev)

# Relocatable: the prefix is found from the .pc file's own place.
file(RELATIVE_PATH ULTRASOUND_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ULTRASOUND_PC_TO_PREFIX "${ULTRASOUND_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ultraSound_SDK.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDK.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDK.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)

# Man pages and the changelog go in gzipped (-9n: smallest, and the same bytes from every build).
find_program(ULTRASOUND_GZIP gzip REQUIRED)
function(ultrasound_gzip source output)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    execute_process(COMMAND ${ULTRASOUND_GZIP} -9nc ${source} OUTPUT_FILE ${output} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The tools' man pages and bash completion. bash-completion says where its completions
# live; under its own prefix that place follows ours, so a staged install stays inside it.
set(ULTRASOUND_COMPLETIONS_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
    pkg_get_variable(ULTRASOUND_BC_DIR bash-completion completionsdir)
    pkg_get_variable(ULTRASOUND_BC_PREFIX bash-completion prefix)
    if(ULTRASOUND_BC_DIR AND ULTRASOUND_BC_PREFIX AND ULTRASOUND_BC_DIR MATCHES "^${ULTRASOUND_BC_PREFIX}/(.+)$")
        set(ULTRASOUND_COMPLETIONS_DIR ${CMAKE_MATCH_1})
    endif()
endif()
set(ULTRASOUND_MAN_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${ULTRASOUND_MAN_BUILD_DIR})
foreach(program ultrasound ultrasound-sim)
    if(TARGET ${program})
        ultrasound_gzip(${PROJECT_SOURCE_DIR}/tools/man/${program}.1 ${ULTRASOUND_MAN_BUILD_DIR}/${program}.1.gz)
        install(FILES ${ULTRASOUND_MAN_BUILD_DIR}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT tools)
        install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/${program} DESTINATION ${ULTRASOUND_COMPLETIONS_DIR}
            COMPONENT tools)
    endif()
endforeach()

# Debian packages, one per component: the SDK's version and the packaging's revision (1.2.0-1).
set(ULTRASOUND_DEB_REVISION 1)
set(ULTRASOUND_DEB_VERSION ${PROJECT_VERSION}-${ULTRASOUND_DEB_REVISION})
set(ULTRASOUND_LIB_PACKAGE libultrasound-sdk${PROJECT_VERSION_MAJOR})
set(ULTRASOUND_PACKAGE_ENTRIES library:${ULTRASOUND_LIB_PACKAGE} dev:libultrasound-sdk-dev tools:ultrasound-tools)
if(ULTRASOUND_ROS_BUILT)
    list(APPEND ULTRASOUND_PACKAGE_ENTRIES ros:ros-ultrasound)
endif()
if(TARGET ultrasound_python)
    list(APPEND ULTRASOUND_PACKAGE_ENTRIES python:python3-ultrasound)
endif()

# Every package carries the copyright and the packaging's changelog in its own doc directory.
set(ULTRASOUND_DEB_BUILD_DIR ${CMAKE_CURRENT_BINARY_DIR}/debian)
file(MAKE_DIRECTORY ${ULTRASOUND_DEB_BUILD_DIR})
ultrasound_gzip(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${ULTRASOUND_DEB_BUILD_DIR}/changelog.Debian.gz)
set(CPACK_COMPONENTS_ALL "")
foreach(entry ${ULTRASOUND_PACKAGE_ENTRIES})
    string(REPLACE ":" ";" entry "${entry}")
    list(GET entry 0 component)
    list(GET entry 1 package)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
    string(TOUPPER ${component} COMPONENT)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${ULTRASOUND_DEB_BUILD_DIR}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    # lintian's overrides mean something only in a package, which installs to /usr.
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/debian/${package}.lintian-overrides)
        install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
    endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ultrasound-sdk)
set(CPACK_PACKAGE_VENDOR "ultraSound SDK")
set(CPACK_PACKAGE_CONTACT "ultraSound SDK developers <sdk@ultrasound.invalid>")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/debian/cpack-options.cmake)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ULTRASOUND_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE ultrasound-sdk)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
set(ULTRASOUND_DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${ULTRASOUND_DIR_PERMISSIONS})
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${ULTRASOUND_DIR_PERMISSIONS})
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
# Named, not computed with dpkg-shlibdeps: that cannot see a cross sysroot. libc6: the newest
# GLIBC_ symbol version the binaries use (scripts/packages-test.sh checks it); libstdc++6:
# GCC 12's GLIBCXX_3.4.30.
set(ULTRASOUND_RUNTIME_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
set(ULTRASOUND_LIB_DEPENDS "${ULTRASOUND_LIB_PACKAGE} (= ${ULTRASOUND_DEB_VERSION})")
# The combined libultrasound-sdk 1.0.0 held the library and the dev files: both packages
# take its files over, and apt removes it on the upgrade.
set(ULTRASOUND_OLD_COMBINED "libultrasound-sdk (<< ${ULTRASOUND_DEB_VERSION})")

# Our own shlibs and ldconfig trigger rather than CPack's, which adds maintainer scripts
# calling ldconfig where dpkg's trigger does the job.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/shlibs.in ${ULTRASOUND_DEB_BUILD_DIR}/shlibs @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/libultrasound-sdk1.triggers ${ULTRASOUND_DEB_BUILD_DIR}/triggers
    COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${ULTRASOUND_RUNTIME_DEPENDS}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_BREAKS "${ULTRASOUND_OLD_COMBINED}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_REPLACES "${ULTRASOUND_OLD_COMBINED}")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${ULTRASOUND_DEB_BUILD_DIR}/shlibs ${ULTRASOUND_DEB_BUILD_DIR}/triggers)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "driver library for ultrasonic distance sensors on serial ports
The ultraSound SDK brings up the signal-processor chips of ultrasonic
distance sensor modules on serial ports (115200 baud, binary protocol),
uploads and burns their settings, and measures one sensor or a group in
staggered cycles, bringing back a member whose adapter was unplugged.
.
This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${ULTRASOUND_LIB_DEPENDS}")
set(CPACK_DEBIAN_DEV_PACKAGE_BREAKS "${ULTRASOUND_OLD_COMBINED}")
set(CPACK_DEBIAN_DEV_PACKAGE_REPLACES "${ULTRASOUND_OLD_COMBINED}")
set(CPACK_COMPONENT_DEV_DESCRIPTION "driver library for ultrasonic distance sensors - development files
The ultraSound SDK brings up the signal-processor chips of ultrasonic distance
sensor modules on serial ports and measures one sensor or a group of them.
.
This package holds the header UltraSound.h (C++17 or later), the link to the
library, ultraSound_SDK.pc for pkg-config and the CMake package for
find_package(ultraSound_SDK).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${ULTRASOUND_RUNTIME_DEPENDS}, ${ULTRASOUND_LIB_DEPENDS}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS bash-completion)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "command-line tool and chip simulator for ultrasonic distance sensors
ultrasound measures one sensor or a group of them on serial ports, as text,
CSV or JSON, finds the ports where a chip answers (scan) and runs a live demo
on simulated chips. ultrasound-sim simulates the sensors' chips on
pseudo-terminals, with faults on request, to try programs without hardware.")

if(ULTRASOUND_ROS_BUILT)
    set(CPACK_DEBIAN_ROS_PACKAGE_SECTION misc)
    set(CPACK_DEBIAN_ROS_PACKAGE_DEPENDS
        "${ULTRASOUND_RUNTIME_DEPENDS}, ${ULTRASOUND_LIB_DEPENDS}, ${ULTRASOUND_ROS_RUNTIME_DEPENDS}")
    set(CPACK_DEBIAN_ROS_PACKAGE_RECOMMENDS "ros-core, python3-rostopic")
    set(CPACK_COMPONENT_ROS_DESCRIPTION "ROS 1 node for ultrasonic distance sensors
The ultrasound node publishes each sensor as sensor_msgs/Range on
range/<frame_id> and their health on /diagnostics, with a launch file,
parameters, transforms and an rviz view.")
endif()
if(TARGET ultrasound_python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "${ULTRASOUND_RUNTIME_DEPENDS}, ${ULTRASOUND_PYTHON_DEPENDS}, ${ULTRASOUND_LIB_DEPENDS}")
    set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python 3 module for ultrasonic distance sensors
The module ultrasound binds the ultraSound SDK: sensors and groups brought up
on serial ports, their readings and the library's lines; ultrasound.sim starts
simulated chips for tests.")
endif()
include(CPack)
