# cmake -DSOURCE_DIR=<sources> -DTREE=<build tree> -P run.cmake: configures
# and builds the sanitized tree, then runs its tests.
include(ProcessorCount)
ProcessorCount(cores)

function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " text "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${text}")
  endif()
endfunction()

message(STATUS "sanitized tests: configuring and building a second tree in ${TREE} "
               "(unit tests and vexsvm with AddressSanitizer and UBSan; about 9 minutes on 2 CPUs from scratch)")
# The library's sources are compiled in batches (a unity build): instrumented,
# each header parsed once a batch instead of once a source saves about a sixth
# of compiling the library.
step(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${TREE} -DVEX_BACKEND=cpu -DVEX_SANITIZE=ON
     -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON)
step(${CMAKE_COMMAND} --build ${TREE} -j ${cores} --target unit_tests vexsvm)
# Leaks fail a test; any undefined behaviour ends the test that meets it.
# Segmentation faults are left to the default action: guard mode's death
# test expects the process to die by the signal.
message(STATUS "sanitized tests: running the unit and end-to-end tests of ${TREE}")
set(ENV{ASAN_OPTIONS} "detect_leaks=1:handle_segv=0")
set(ENV{UBSAN_OPTIONS} "print_stacktrace=1:halt_on_error=1")
step(${CMAKE_CTEST_COMMAND} --test-dir ${TREE} -j ${cores} --output-on-failure --timeout 900)
