# The install check, run as a script by the test installed_package_builds_a_c_program:
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DLIBDIR=... -DGENERATOR=...
#         -DC_COMPILER=... -DC_FLAGS=... -DLINKER_FLAGS=... -DPKG_CONFIG=... -P install_check.cmake
# It installs the build tree into a fresh prefix below WORK_DIR, checks that every installed part
# is there, then builds the consumer program against the prefix twice, through the CMake package
# and through pkg-config, with the tree's own compiler and flags (a sanitizer build's library
# needs a program built alike), and runs both builds.

cmake_policy(VERSION 3.25)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${what} failed (${rc}): ${command}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(missing "")
foreach(part include/tarn/tarn.h include/tarn/tarn_master.h include/pktdrv/pktdrv.h
             ${LIBDIR}/libtarncore.so ${LIBDIR}/libtarncore.so.0 ${LIBDIR}/libpktdrv.so
             ${LIBDIR}/libpktdrv.so.0 bin/tarn-sim bin/tarn-resmgr bin/hello_master
             ${LIBDIR}/cmake/tarn/tarnConfig.cmake ${LIBDIR}/cmake/tarn/tarnConfigVersion.cmake
             ${LIBDIR}/pkgconfig/tarn.pc share/tarn/examples/hello_master.ini
             share/tarn/examples/segments/basic.xml share/tarn/examples/segments/ring.xml
             share/tarn/examples/esi/tarn-couplers.xml share/tarn/examples/eni/basic.xml
             share/doc/tarn/README.md share/doc/tarn/INI-KEYS.md share/doc/tarn/EVENTS.md
             share/doc/tarn/SIMULATED-SEGMENT.md)
  if(NOT EXISTS ${prefix}/${part})
    list(APPEND missing ${part})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "the install lacks: ${missing}")
endif()

# The Runtime component alone runs a master: the library opens the packet driver by the name
# libpktdrv.so.
run("cmake --install of the Runtime component" ${CMAKE_COMMAND} --install ${BUILD_DIR}
    --prefix ${WORK_DIR}/runtime --component Runtime)
if(NOT EXISTS ${WORK_DIR}/runtime/${LIBDIR}/libpktdrv.so)
  message(FATAL_ERROR "the Runtime component lacks ${LIBDIR}/libpktdrv.so")
endif()

# The installed example runs from the prefix alone: its defaults are the example files in
# share/tarn/examples, its library the one beside it.
run("the installed hello_master --help" ${prefix}/bin/hello_master --help)
foreach(default share/tarn/examples/hello_master.ini share/tarn/examples/segments/basic.xml
                share/tarn/examples/eni/basic.xml)
  file(REAL_PATH ${prefix}/${default} installed_default)
  string(FIND "${run_output}" "(default ${installed_default}" at)
  string(FIND "${run_output}" "(default sim:${installed_default}" at_sim)
  if(at EQUAL -1 AND at_sim EQUAL -1)
    message(FATAL_ERROR "hello_master --help does not name ${installed_default}:\n${run_output}")
  endif()
endforeach()
run("the installed hello_master" ${prefix}/bin/hello_master --in-process-resmgr --seconds 1)
foreach(line "connected to sim:" "loaded " "freed master")
  string(FIND "${run_output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed hello_master did not print '${line}':\n${run_output}")
  endif()
endforeach()

set(expected "^Function calls with invalid arguments; driver table found\n$")
function(run_consumer how program driver)
  run("the consumer built ${how}" ${program} ${driver})
  if(NOT run_output MATCHES "${expected}")
    message(FATAL_ERROR "the consumer built ${how} printed '${run_output}'")
  endif()
endfunction()

# Through the CMake package: nothing but the prefix is given.
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-build
    -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
file(STRINGS ${WORK_DIR}/cmake-build/found.txt found)
list(GET found 0 package_dir)
list(GET found 1 driver)
file(REAL_PATH ${package_dir} package_dir)
file(REAL_PATH ${prefix}/${LIBDIR}/cmake/tarn installed_dir)
if(NOT package_dir STREQUAL installed_dir)
  message(FATAL_ERROR "find_package(tarn) took ${package_dir}, not the install in ${installed_dir}")
endif()
run_consumer("through the CMake package" ${WORK_DIR}/cmake-build/consumer ${driver})

# Through pkg-config, with the prefix's pkgconfig folder alone on its path, and nothing else given:
# the program runs as it is linked, its library found by the run path that pkg-config's flags give.
if(NOT PKG_CONFIG)
  message(FATAL_ERROR "pkg-config was not found; tools/setup.sh test installs it")
endif()
set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config" ${pc_env} ${PKG_CONFIG} --cflags --libs tarn)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("pkg-config" ${pc_env} ${PKG_CONFIG} --variable=libdir tarn)
string(STRIP "${run_output}" pc_libdir)
separate_arguments(linker_flags UNIX_COMMAND "${LINKER_FLAGS}")
run("compiling the consumer with pkg-config's flags" ${C_COMPILER} ${c_flags} -Wall -Wextra
    -Wpedantic -Werror ${CONSUMER_DIR}/consumer.c -o ${WORK_DIR}/consumer-pc ${pc_flags} -ldl
    ${linker_flags})
run_consumer("through pkg-config" ${WORK_DIR}/consumer-pc ${pc_libdir}/libpktdrv.so.0)
message(STATUS "the install in ${prefix} builds and runs a C program through the CMake package "
               "and through pkg-config")
