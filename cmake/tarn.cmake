# Helpers shared by every leaf of the build.

set(TARN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wnull-dereference -Wformat=2)
set(TARN_C_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
if(TARN_WERROR)
  list(APPEND TARN_WARNINGS -Werror)
  list(APPEND TARN_C_WARNINGS -Werror)
endif()

# TARN_FUZZ_INSTRUMENT (on in the clang preset): every target, the master library and the packet
# driver among them, is compiled with AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's
# coverage, so that a fuzz harness that links the library or loads the driver stops at a memory
# error inside them and is steered by their branches, not only by its own. The sanitizers'
# runtime lives in each program, which hands its symbols to the shared libraries it loads: those
# are linked without --no-undefined then (TARN_NO_UNDEFINED).
if(TARN_FUZZ_INSTRUMENT)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARN_FUZZ_INSTRUMENT needs clang (libFuzzer's coverage)")
  endif()
  set(TARN_INSTRUMENT_COMPILE_FLAGS -fsanitize=address,undefined -fsanitize=fuzzer-no-link
      -fno-sanitize-recover=all -fno-omit-frame-pointer)
  set(TARN_INSTRUMENT_LINK_FLAGS -fsanitize=address,undefined)
  add_compile_options(${TARN_INSTRUMENT_COMPILE_FLAGS})
  add_link_options(${TARN_INSTRUMENT_LINK_FLAGS})
  set(TARN_NO_UNDEFINED "")
else()
  set(TARN_INSTRUMENT_COMPILE_FLAGS "")
  set(TARN_INSTRUMENT_LINK_FLAGS "")
  set(TARN_NO_UNDEFINED -Wl,--no-undefined)
endif()

# Thread-local variables of the master library through TLS descriptors where the compiler has
# them: in libtarncore.so each access of the default dialect calls __tls_get_addr, a descriptor
# resolves to a fixed offset once the library's block sits in static TLS, and still works when a
# process loads the library with dlopen and its block is allocated on demand. Not with the
# sanitizers, whose runtimes follow dynamic TLS through __tls_get_addr.
include(CheckCXXCompilerFlag)
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize" AND NOT TARN_FUZZ_INSTRUMENT)
  check_cxx_compiler_flag(-mtls-dialect=gnu2 TARN_HAS_TLS_DESCRIPTORS)
endif()

function(tarn_apply_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${TARN_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:${TARN_C_WARNINGS}>)
endfunction()

# tarn_module(NAME name SOURCES ... [DEPS ...] [LIBTARNCORE])
# One static library per module; LIBTARNCORE puts it into libtarncore.so. Modules inside the master
# library are built without exceptions and RTTI.
function(tarn_module)
  cmake_parse_arguments(M "LIBTARNCORE;EXCEPTIONS" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} Threads::Threads)
  target_compile_definitions(${M_NAME} PRIVATE TARN_BUILDING_LIBRARY=1)
  if(NOT M_EXCEPTIONS)
    target_compile_options(${M_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  endif()
  tarn_apply_warnings(${M_NAME})
  if(M_LIBTARNCORE)
    if(TARN_HAS_TLS_DESCRIPTORS)
      target_compile_options(${M_NAME} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-mtls-dialect=gnu2>)
    endif()
    set_property(GLOBAL APPEND PROPERTY TARN_CORE_MODULES ${M_NAME})
  endif()
endfunction()

# tarn_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [SERIAL] [LOCK name])
# A GoogleTest executable; every test case becomes a CTest test carrying the labels (unit by default).
# SERIAL: its cases run with no other test beside them (two masters keeping a wire's timing).
# LOCK: its cases run one at a time, beside other tests (cases that load the machine heavily).
function(tarn_add_test)
  if(NOT TARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT;LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # A test whose sources are still being written is left out of a developer's build, so that one
  # unfinished test does not stop everybody's configure; in CI it is an error.
  foreach(source IN LISTS T_SOURCES)
    if(NOT IS_ABSOLUTE ${source} AND NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "${T_NAME}: source ${source} is missing")
      endif()
      message(WARNING "${T_NAME}: source ${source} is missing; the test is left out")
      return()
    endif()
  endforeach()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  tarn_apply_warnings(${T_NAME})
  set(serial "")
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  if(T_LOCK)
    list(APPEND serial RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${serial}
                       DISCOVERY_TIMEOUT 60)
endfunction()

# tarn_add_benchmark(NAME name SOURCES ... [LIBS ...]): built only when Google Benchmark is there;
# benchmarks are run by hand, never by CTest.
function(tarn_add_benchmark)
  if(NOT TARGET benchmark::benchmark)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main
                        Threads::Threads)
  target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  tarn_apply_warnings(${B_NAME})
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/benchmarks)
endfunction()

# Builds libtarncore.so from the object files of every module marked LIBTARNCORE, so that the exports
# of each module are kept whether or not anything inside the library calls them; hidden visibility
# leaves only the TARN_API functions visible. The modules themselves are linked as well, only for
# what they need from outside (Expat, threads, dl): their symbols are all defined by the objects.
function(tarn_finish_libraries)
  get_property(modules GLOBAL PROPERTY TARN_CORE_MODULES)
  add_library(tarncore SHARED ${PROJECT_SOURCE_DIR}/lib/tarncore/tarncore.c)
  foreach(module IN LISTS modules)
    target_sources(tarncore PRIVATE $<TARGET_OBJECTS:${module}>)
  endforeach()
  # The public headers travel with the library: users in the build tree and installed users
  # (cmake/install.cmake) find them through the target.
  file(GLOB public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/tarn/*.h)
  target_sources(tarncore PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR}/include
                 FILES ${public_headers})
  target_link_libraries(tarncore PRIVATE ${modules} Threads::Threads ${CMAKE_DL_LIBS})
  target_link_options(tarncore PRIVATE ${TARN_NO_UNDEFINED})
  set_target_properties(tarncore PROPERTIES VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR}
                        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
  tarn_apply_warnings(tarncore)
  add_library(tarn::tarncore ALIAS tarncore)
endfunction()

# tarn_add_fuzzer(NAME name SOURCES ... [LIBS ...] [RUNS n]): a libFuzzer harness for code that
# reads bytes from the wire. Built only with clang (-fsanitize=fuzzer); CTest runs it briefly
# (RUNS inputs, 20000 by default) from an empty corpus, so that a crash found on the way fails.
# What it links is instrumented too when TARN_FUZZ_INSTRUMENT is on (the clang preset).
function(tarn_add_fuzzer)
  if(NOT TARN_BUILD_TESTS OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_include_directories(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  tarn_apply_warnings(${F_NAME})
  add_test(NAME ${F_NAME} COMMAND ${F_NAME} -runs=${F_RUNS} -seed=1)
  set_tests_properties(${F_NAME} PROPERTIES LABELS "unit;fuzz" TIMEOUT 120)
endfunction()
