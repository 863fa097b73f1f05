# What the build found, written at every configure into versions.txt of the build tree, one line
# each: name, version and the file or folder it was found at, separated by tabs. tools/versions.sh
# prints it with the Debian packages that hold those files, so that a run on a new machine says
# what differed from the last one.
set(tarn_found
    "C++ compiler\t${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\t${CMAKE_CXX_COMPILER}"
    "C compiler\t${CMAKE_C_COMPILER_ID} ${CMAKE_C_COMPILER_VERSION}\t${CMAKE_C_COMPILER}"
    "CMake\t${CMAKE_VERSION}\t${CMAKE_COMMAND}"
    "Expat\t${EXPAT_VERSION_STRING}\t${EXPAT_LIBRARY}")
if(TARGET GTest::gtest)
  list(APPEND tarn_found "GoogleTest\t${GTest_VERSION}\t${GTest_DIR}")
endif()
if(TARGET benchmark::benchmark)
  list(APPEND tarn_found "Google Benchmark\t${benchmark_VERSION}\t${benchmark_DIR}")
endif()
list(JOIN tarn_found "\n" tarn_found_text)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/versions.txt CONTENT "${tarn_found_text}\n")
