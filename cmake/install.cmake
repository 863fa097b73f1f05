# What `cmake --install` puts into the prefix: the master library and the packet driver with their
# C headers, the two programs, a CMake package (find_package(tarn), targets tarn::tarncore,
# tarn::pktdrv, tarn::pktdrv_headers, tarn::tarn-sim, tarn::tarn-resmgr) and a pkg-config file
# (tarn); the example program hello_master and the example files it and tarn-sim take, in
# share/tarn/examples (segments/, esi/, eni/, hello_master.ini); the README and the user's documents
# in share/doc/tarn. The shared libraries, the programs and the examples are the Runtime
# component, the rest is Development.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarn)

install(TARGETS tarncore pktdrv_headers tarn-sim tarn-resmgr EXPORT tarnTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
                NAMELINK_COMPONENT Development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
# The master library opens the packet driver by the name libpktdrv.so at run time, so that name is
# part of the Runtime component.
install(TARGETS pktdrv EXPORT tarnTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Runtime)

# The example: hello_master finds libtarncore.so beside it in the prefix, and its example files in
# share/tarn/examples (the defaults it names in --help); tarn-sim finds the ESI files of a segment
# in the folder esi beside the segment's folder.
set(TARN_INSTALL_EXAMPLESDIR ${CMAKE_INSTALL_DATADIR}/tarn/examples)
if(TARGET hello_master)
  file(RELATIVE_PATH tarn_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  set_target_properties(hello_master PROPERTIES INSTALL_RPATH "$ORIGIN/${tarn_bin_to_lib}")
  install(TARGETS hello_master RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/segments ${PROJECT_SOURCE_DIR}/examples/esi
                  ${PROJECT_SOURCE_DIR}/examples/eni
        DESTINATION ${TARN_INSTALL_EXAMPLESDIR} COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/examples/hello_master/hello_master.ini
        DESTINATION ${TARN_INSTALL_EXAMPLESDIR} COMPONENT Runtime)
# The documents a user of the installed library reads, in share/doc/tarn.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/INI-KEYS.md
              ${PROJECT_SOURCE_DIR}/docs/EVENTS.md ${PROJECT_SOURCE_DIR}/docs/SIMULATED-SEGMENT.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Development)
install(EXPORT tarnTargets NAMESPACE tarn:: DESTINATION ${TARN_INSTALL_CMAKEDIR}
        COMPONENT Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarnConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/tarnConfig.cmake
                              INSTALL_DESTINATION ${TARN_INSTALL_CMAKEDIR})
# Until the first stable interface every minor version may break it.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/tarnConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/tarnConfig.cmake
              ${PROJECT_BINARY_DIR}/package/tarnConfigVersion.cmake
        DESTINATION ${TARN_INSTALL_CMAKEDIR} COMPONENT Development)

# The pkg-config file names the prefix that the install goes to, which `cmake --install --prefix`
# may choose only then: it is written at install time.
install(CODE "set(tarn_pc_template [[${CMAKE_CURRENT_LIST_DIR}/tarn.pc.in]])
set(tarn_pc_file [[${PROJECT_BINARY_DIR}/package/tarn.pc]])
set(tarn_pc_libdir [[${CMAKE_INSTALL_LIBDIR}]])
set(tarn_pc_includedir [[${CMAKE_INSTALL_INCLUDEDIR}]])
set(tarn_pc_version [[${PROJECT_VERSION}]])" COMPONENT Development)
install(CODE [[
foreach(dir tarn_pc_libdir tarn_pc_includedir)
  if(NOT IS_ABSOLUTE "${${dir}}")
    set(${dir} "\${prefix}/${${dir}}")
  endif()
endforeach()
set(tarn_pc_prefix "${CMAKE_INSTALL_PREFIX}")
# A program linked through the file finds the library where the install put it without
# LD_LIBRARY_PATH or ldconfig: the link gets the run path, except for the system's own library
# folders, which the loader searches anyway.
set(tarn_pc_absolute_libdir "${tarn_pc_libdir}")
string(REPLACE "\${prefix}" "${tarn_pc_prefix}" tarn_pc_absolute_libdir "${tarn_pc_absolute_libdir}")
if(tarn_pc_absolute_libdir MATCHES "^/(usr/)?lib(32|64)?(/[^/]+-linux-gnu[^/]*)?/?$")
  set(tarn_pc_run_path "")
else()
  set(tarn_pc_run_path " -Wl,-rpath,\${libdir}")
endif()
configure_file("${tarn_pc_template}" "${tarn_pc_file}" @ONLY)
]] COMPONENT Development)
install(FILES ${PROJECT_BINARY_DIR}/package/tarn.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
