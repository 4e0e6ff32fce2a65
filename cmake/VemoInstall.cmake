# Installed: the host, the platform library, the agent libraries, the
# headers an agent writer needs, and a CMake package (find_package(vemo)).
include(CMakePackageConfigHelpers)

install(TARGETS vemo_platform EXPORT vemoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS vemo_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS vemo_sampleagent3 vemo_examples LIBRARY DESTINATION ${VEMO_AGENT_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VEMO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vemo)
install(EXPORT vemoTargets NAMESPACE vemo:: DESTINATION ${VEMO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vemoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vemoConfig.cmake
  INSTALL_DESTINATION ${VEMO_CMAKE_DIR}
  PATH_VARS VEMO_AGENT_DIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vemoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vemoConfig.cmake ${PROJECT_BINARY_DIR}/vemoConfigVersion.cmake
  DESTINATION ${VEMO_CMAKE_DIR})
