# Installed like any CMake package: find_package(ultraSound_SDK) and pkg-config.
include(CMakePackageConfigHelpers)

install(TARGETS ultraSound_SDK EXPORT ultraSound_SDKTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT library
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library)
set(ULTRASOUND_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ultraSound_SDK)
install(EXPORT ultraSound_SDKTargets NAMESPACE ultraSound_SDK:: DESTINATION ${ULTRASOUND_CMAKE_DIR}
    COMPONENT library)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ultraSound_SDKConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDKConfig.cmake INSTALL_DESTINATION ${ULTRASOUND_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDKConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDKConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDKConfigVersion.cmake
    DESTINATION ${ULTRASOUND_CMAKE_DIR} COMPONENT library)

# Relocatable: the prefix is found from the .pc file's own place.
file(RELATIVE_PATH ULTRASOUND_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ULTRASOUND_PC_TO_PREFIX "${ULTRASOUND_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ultraSound_SDK.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDK.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDK.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT library)

# Debian packages: libultrasound-sdk (library, header, CMake and pkg-config files)
# and ultrasound-tools (the command-line tool and the simulator).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ultrasound-sdk)
set(CPACK_PACKAGE_VENDOR "ultraSound SDK")
set(CPACK_PACKAGE_CONTACT "ultraSound SDK developers <sdk@ultrasound.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL library tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
endif()
# Named, not computed with dpkg-shlibdeps: that cannot see a cross sysroot.
set(ULTRASOUND_RUNTIME_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1 (>= 3.0)")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libultrasound-sdk)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${ULTRASOUND_RUNTIME_DEPENDS}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ultrasound-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
    "${ULTRASOUND_RUNTIME_DEPENDS}, libultrasound-sdk (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "ultraSound SDK: driver library for ultrasonic distance sensors, with its header")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "ultrasound command-line tool and ultrasound-sim chip simulator")
# ros-ultrasound: the ROS node with its launch and parameter files, when it was built.
if(ULTRASOUND_ROS_BUILT)
    list(APPEND CPACK_COMPONENTS_ALL ros)
    set(CPACK_DEBIAN_ROS_PACKAGE_NAME ros-ultrasound)
    set(CPACK_DEBIAN_ROS_PACKAGE_SECTION misc)
    set(CPACK_DEBIAN_ROS_PACKAGE_DEPENDS
        "${ULTRASOUND_RUNTIME_DEPENDS}, libultrasound-sdk (= ${PROJECT_VERSION}), ${ULTRASOUND_ROS_RUNTIME_DEPENDS}")
    set(CPACK_DEBIAN_ROS_PACKAGE_RECOMMENDS "ros-core, python3-rostopic")
    set(CPACK_COMPONENT_ROS_DESCRIPTION
        "ultrasound ROS node: each sensor as sensor_msgs/Range on range/<frame_id>, health on /diagnostics")
endif()
# python3-ultrasound: the module `ultrasound`, with the simulator beside it for ultrasound.sim.
if(TARGET ultrasound_python)
    list(APPEND CPACK_COMPONENTS_ALL python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ultrasound)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
        "${ULTRASOUND_RUNTIME_DEPENDS}, ${ULTRASOUND_PYTHON_DEPENDS}, libultrasound-sdk (= ${PROJECT_VERSION})")
    set(CPACK_COMPONENT_PYTHON_DESCRIPTION "ultraSound SDK: Python module ultrasound, with ultrasound.sim for tests")
endif()
include(CPack)
