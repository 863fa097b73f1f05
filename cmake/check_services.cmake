# The check that every typed service descriptor is declared by its owner, once.
#
# A module declares its descriptors in its own <module>_services.h, which includes nothing of ours
# but core/env/env.h, the public tarn/ headers and other services headers. Run as a script
# (cmake -DSOURCE_DIR=dir -P this file), it fails when
#   - a services header includes anything else of ours,
#   - a descriptor of a fixed id (Service<0x...>, TaskService<0x...>) stands in a source of the
#     library outside the services headers,
#   - a test or benchmark declares a descriptor in the number space of a module that has a
#     services header (tests use module numbers of their own), or
#   - two services headers declare the same id.
# Included, it offers tarn_add_services_check(NAME test LABELS ...), which adds that test.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
  file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "^(build|out|\\.)")
  # Fixture trees of the checks stand in testdata folders; they are no part of the library.
  list(FILTER sources EXCLUDE REGEX "(^|/)testdata/")
  list(SORT sources)
  set(faults "")
  set(owned_modules "")
  set(declared_ids "")
  set(services_headers "")

  # The services headers: their includes, their ids and the module numbers they own.
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "_services\\.h$")
      continue()
    endif()
    list(APPEND services_headers ${source})
    file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^#include \"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*$" "\\1" included "${line}")
      if(NOT included STREQUAL "core/env/env.h" AND NOT included MATCHES "^tarn/"
         AND NOT included MATCHES "_services\\.h$")
        list(APPEND faults "${source} includes ${included}")
      endif()
    endforeach()
    file(READ ${SOURCE_DIR}/${source} text)
    string(REGEX MATCHALL "Service<0x[0-9A-Fa-f]+" found "${text}")
    set(ids_here "")
    foreach(match IN LISTS found)
      string(REGEX REPLACE "^Service<0x" "" id "${match}")
      string(TOUPPER ${id} id)
      math(EXPR module "0x${id} >> 16" OUTPUT_FORMAT HEXADECIMAL)
      list(APPEND owned_modules ${module})
      # Twin descriptors of one id for two kinds of environment stand in the same header.
      if(id IN_LIST declared_ids AND NOT id IN_LIST ids_here)
        list(APPEND faults "${source} declares 0x${id}, which another services header declares")
      endif()
      list(APPEND ids_here ${id})
      list(APPEND declared_ids ${id})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES owned_modules)

  # Everything else: no descriptor in the library, none of an owner's numbers in tests.
  foreach(source IN LISTS sources)
    if(source IN_LIST services_headers)
      continue()
    endif()
    file(READ ${SOURCE_DIR}/${source} text)
    string(REGEX MATCHALL "Service<0x[0-9A-Fa-f]+" found "${text}")
    if(NOT found)
      continue()
    endif()
    if(source MATCHES "(_test|_bench|_test_support|test_)[^/]*$" OR source MATCHES "^(tests|benchmarks)/")
      foreach(match IN LISTS found)
        string(REGEX REPLACE "^Service<0x" "" id "${match}")
        math(EXPR module "0x${id} >> 16" OUTPUT_FORMAT HEXADECIMAL)
        if(module IN_LIST owned_modules)
          list(APPEND faults "${source} declares 0x${id} of module ${module}, which has a services header")
        endif()
      endforeach()
    else()
      list(APPEND faults "${source} declares a descriptor outside a services header: ${found}")
    endif()
  endforeach()

  list(LENGTH services_headers header_count)
  if(faults)
    string(REPLACE ";" "\n  " listed "${faults}")
    message(FATAL_ERROR "Descriptors not declared by their owners:\n  ${listed}")
  endif()
  if(header_count EQUAL 0)
    message(FATAL_ERROR "no services header found under ${SOURCE_DIR}")
  endif()
  message(STATUS "${header_count} services headers declare every descriptor of the library")
  return()
endif()

set(TARN_CHECK_SERVICES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tarn_add_services_check)
  cmake_parse_arguments(ARG "" "NAME" "LABELS" ${ARGN})
  add_test(NAME ${ARG_NAME}
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${TARN_CHECK_SERVICES_SCRIPT})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
