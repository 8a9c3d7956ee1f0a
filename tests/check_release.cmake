# Makes the release zip in a folder of its own and fails unless it holds the
# README, the licence and both executables, under a folder named with the
# version.
#
#   cmake -DCPACK=... -DCONFIG=.../CPackConfig.cmake -DVERSION=... -DX64_BUILD=... -DOUT=... -P check_release.cmake

if(NOT EXISTS ${X64_BUILD}/taskprobe.exe)
  message(FATAL_ERROR "The release takes its 64-bit executable from ${X64_BUILD}: build the windows-x64 preset first.")
endif()

file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${CPACK} --config ${CONFIG} -B ${OUT} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
set(zip ${OUT}/taskprobe-${VERSION}-windows.zip)
if(NOT rc EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "cpack did not make ${zip}:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing)
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "(/|^)$")
list(SORT entries)
set(top taskprobe-${VERSION}-windows)
set(expected ${top}/LICENSE ${top}/README.md ${top}/x64/taskprobe.exe ${top}/x86/taskprobe.exe)
if(NOT entries STREQUAL expected)
  message(FATAL_ERROR "${zip} holds\n  ${entries}\nexpected\n  ${expected}")
endif()
message(STATUS "${zip}: ${entries}")
