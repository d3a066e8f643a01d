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

configure_file(${CMAKE_CURRENT_LIST_DIR}/ultraSound_SDK.pc.in ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDK.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ultraSound_SDK.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT library)
