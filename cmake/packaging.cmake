# Install: the CMake package (config, version and targets files) and the
# pkg-config files, split into the "library", "standins" and "transport"
# install components.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vrel_iface_pelto)

install(EXPORT vrel_iface_pelto_targets
    NAMESPACE vrel::
    DESTINATION ${package_dir}
    COMPONENT library)
install(EXPORT pelto_platform_targets
    NAMESPACE pelto::
    DESTINATION ${package_dir}
    COMPONENT standins)
if(TARGET pelto_transport)
    install(EXPORT pelto_transport_targets
        NAMESPACE pelto::
        DESTINATION ${package_dir}
        COMPONENT transport)
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vrel_iface_peltoConfig.cmake.in
    ${PROJECT_BINARY_DIR}/vrel_iface_peltoConfig.cmake
    INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vrel_iface_peltoConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/vrel_iface_peltoConfig.cmake
    ${PROJECT_BINARY_DIR}/vrel_iface_peltoConfigVersion.cmake
    DESTINATION ${package_dir}
    COMPONENT library)

# The pkg-config files find the prefix from where they are installed
# (prefix=${pcfiledir}/../..), so that an install with --prefix, or one moved
# elsewhere, is found there. pkg-config --define-prefix gives the same prefix
# without the "lib/pkgconfig/../.." on the way.
file(RELATIVE_PATH pkgconfig_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" pkgconfig_to_prefix "${pkgconfig_to_prefix}")
set(pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vrel_iface_pelto.pc.in ${PROJECT_BINARY_DIR}/vrel_iface_pelto.pc @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/pelto_common.pc.in ${PROJECT_BINARY_DIR}/pelto_common.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vrel_iface_pelto.pc DESTINATION ${pkgconfig_dir} COMPONENT library)
install(FILES ${PROJECT_BINARY_DIR}/pelto_common.pc DESTINATION ${pkgconfig_dir} COMPONENT standins)
if(TARGET pelto_transport)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/pelto_transport.pc.in ${PROJECT_BINARY_DIR}/pelto_transport.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pelto_transport.pc DESTINATION ${pkgconfig_dir} COMPONENT transport)
endif()
