# Reads a Windows executable's headers and import table with objdump and fails
# unless it is a console program for PROCESSOR that runs on Windows XP and
# needs no DLL beyond KERNEL32, msvcrt and PSAPI.
#
#   cmake -DOBJDUMP=... -DIMAGE=... -DPROCESSOR=x86|AMD64 -P check_image.cmake

execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${IMAGE} failed")
endif()

set(failures "")

if(PROCESSOR STREQUAL "x86")
  set(format "pei-i386")
  set(magic "010b")
else()
  set(format "pei-x86-64")
  set(magic "020b")
endif()
if(NOT dump MATCHES "file format ${format}\n")
  string(APPEND failures "  not ${format}\n")
endif()
if(NOT dump MATCHES "Magic[ \t]+${magic}")
  string(APPEND failures "  optional header magic is not ${magic}\n")
endif()
if(NOT dump MATCHES "Subsystem[ \t]+00000003[ \t]+\\(Windows CUI\\)")
  string(APPEND failures "  not a console program\n")
endif()

# Windows XP is 5.1, and 5.2 for x64: a later subsystem version refuses to load.
string(REGEX MATCH "MajorSubsystemVersion[ \t]+([0-9]+)" _ "${dump}")
set(major ${CMAKE_MATCH_1})
string(REGEX MATCH "MinorSubsystemVersion[ \t]+([0-9]+)" _ "${dump}")
set(minor ${CMAKE_MATCH_1})
if("${major}.${minor}" VERSION_GREATER "5.2")
  string(APPEND failures "  subsystem version ${major}.${minor} is later than Windows XP\n")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" dll_lines "${dump}")
set(dlls "")
foreach(line IN LISTS dll_lines)
  string(REPLACE "DLL Name: " "" dll "${line}")
  string(TOUPPER "${dll}" dll)
  list(APPEND dlls ${dll})
endforeach()
list(SORT dlls)
list(REMOVE_DUPLICATES dlls)

get_filename_component(name ${IMAGE} NAME_WE)
if(name STREQUAL "taskprobe")
  set(expected_dlls KERNEL32.DLL MSVCRT.DLL PSAPI.DLL)
else()
  set(expected_dlls KERNEL32.DLL MSVCRT.DLL)
endif()
if(NOT dlls STREQUAL expected_dlls)
  string(APPEND failures "  imports from ${dlls}, expected ${expected_dlls}\n")
endif()

# The process-status functions come from PSAPI.DLL, never as the K32 entry
# points that only Windows 7 and later have.
if(dump MATCHES "K32[A-Za-z]+")
  string(APPEND failures "  imports ${CMAKE_MATCH_0}\n")
endif()

if(failures)
  message(FATAL_ERROR "${IMAGE}:\n${failures}")
endif()
message(STATUS "${IMAGE}: ${format}, console, subsystem ${major}.${minor}, imports ${dlls}")
