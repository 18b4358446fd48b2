# Install rules: the shared library with its version and SONAME, the stand-in
# transport it needs, the public headers, a pkg-config file and a CMake
# package (find_package(jevmsgq) gives the imported target jevmsgq::jevmsgq).
include(CMakePackageConfigHelpers)

set(JEVMSGQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/jevmsgq)

# libjevmsgq finds libtrelk1 beside itself wherever the prefix lies.
set_target_properties(jevmsgq PROPERTIES INSTALL_RPATH "$ORIGIN")

# The stand-in transport is a run-time dependency only: no development link.
install(TARGETS trelk1 EXPORT jevmsgqTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(TARGETS jevmsgq EXPORT jevmsgqTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The daemon msgqd (its INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}" finds the library).
install(TARGETS msgqd RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/jev.h ${CMAKE_SOURCE_DIR}/include/msgq.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT jevmsgqTargets NAMESPACE jevmsgq:: DESTINATION ${JEVMSGQ_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/jevmsgqConfig.cmake.in
  ${CMAKE_BINARY_DIR}/jevmsgqConfig.cmake INSTALL_DESTINATION ${JEVMSGQ_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/jevmsgqConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/jevmsgqConfig.cmake ${CMAKE_BINARY_DIR}/jevmsgqConfigVersion.cmake
  DESTINATION ${JEVMSGQ_CMAKE_DIR})

# The pkg-config file names the prefix actually installed into (cmake
# --install --prefix DIR included): the directories and the version go in
# when configuring, the prefix when installing.
foreach(d LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${d}}")
    set(JEVMSGQ_PC_${d} "${CMAKE_INSTALL_${d}}")
  else()
    set(JEVMSGQ_PC_${d} "\${prefix}/${CMAKE_INSTALL_${d}}")
  endif()
endforeach()
set(JEVMSGQ_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
configure_file(${CMAKE_SOURCE_DIR}/cmake/jevmsgq.pc.in ${CMAKE_BINARY_DIR}/jevmsgq.pc.in @ONLY)
install(CODE "configure_file(\"${CMAKE_BINARY_DIR}/jevmsgq.pc.in\" \"${CMAKE_BINARY_DIR}/jevmsgq.pc\" @ONLY)")
install(FILES ${CMAKE_BINARY_DIR}/jevmsgq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
