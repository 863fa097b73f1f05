# The check that a shared library exports no defined symbol but the ones it means to.
#
# Included, it offers
#   tarn_add_export_check(NAME test LIBRARY target ALLOWED regex WHAT text LABELS ...)
# which adds a CTest test that fails when the library exports a defined symbol whose name does not
# match ALLOWED, or nothing that does. WHAT names the allowed symbols in the messages.
# Run as a script (cmake -DLIBRARY=file -DNM=nm -DALLOWED=regex -DWHAT=text -P this file), it is
# that test.

if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(library_name ${LIBRARY} NAME)
  execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${symbols}")
  set(exported 0)
  set(foreign "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")
      set(kind ${CMAKE_MATCH_1})
      set(name ${CMAKE_MATCH_2})
      if(name MATCHES "${ALLOWED}")
        math(EXPR exported "${exported} + 1")
      elseif(INSTRUMENTATION AND name MATCHES "${INSTRUMENTATION}")
        # the sanitizers' own: type descriptors that UBSan's check of indirect calls compares
      elseif(NOT kind STREQUAL "A" AND NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$")
        list(APPEND foreign ${name})
      endif()
    endif()
  endforeach()
  if(foreign)
    message(FATAL_ERROR "${library_name} exports more than ${WHAT}: ${foreign}")
  endif()
  if(exported EQUAL 0)
    message(FATAL_ERROR "${library_name} does not export ${WHAT}")
  endif()
  message(STATUS "${library_name} exports only ${WHAT} (${exported} symbols)")
  return()
endif()

set(TARN_CHECK_EXPORTS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tarn_add_export_check)
  cmake_parse_arguments(ARG "" "NAME;LIBRARY;ALLOWED;WHAT" "LABELS" ${ARGN})
  # An instrumented build (TARN_FUZZ_INSTRUMENT) exports the type descriptors of function types
  # that UBSan compares at every indirect call (_ZTIF..., their names _ZTSF...), the bounds of
  # the coverage counters' sections (__start___sancov_..., __stop___sancov_...) and the standard
  # library's function templates that the instrumentation keeps from being inlined (weak copies
  # of std::min and the like, whose namespace the standard library declares with default
  # visibility).
  set(instrumentation "")
  if(TARN_FUZZ_INSTRUMENT)
    set(instrumentation "^(_ZT[IS]F|__(start|stop)___sancov_|_ZN?St)")
  endif()
  add_test(NAME ${ARG_NAME}
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${ARG_LIBRARY}> -DNM=${CMAKE_NM}
                   "-DALLOWED=${ARG_ALLOWED}" "-DWHAT=${ARG_WHAT}"
                   "-DINSTRUMENTATION=${instrumentation}" -P ${TARN_CHECK_EXPORTS_SCRIPT})
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
