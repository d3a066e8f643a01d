# Installed like any CMake package: find_package(ultraSound_SDK) and pkg-config.
# Components: library (the shared library alone), dev (what a build against it needs),
# tools, python and ros; each becomes one Debian package (debian/rules).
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

# Man pages go in gzipped (-9n: smallest, and the same bytes from every build).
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

# Directories made by an install are 755 whatever the umask: a staged tree's modes are the packages'.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
