# The Linux machines released, from the one place that names them:
# LINUX_ARCHES in scripts/common.sh, an entry "MACHINE DEBIAN READELF
# PRESET ..." a line. Sets linux_machines, the machines as uname -m names
# them, and for each machine M, machine_debian_M (Debian's architecture)
# and machine_preset_M (the preset that builds it).
file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/common.sh entries
     REGEX "^(LINUX_ARCHES=\\()? *\"[a-z0-9_]+ [a-z0-9]+ [^ ]+ linux[a-z0-9-]* ")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/common.sh)
set(linux_machines)
foreach(entry ${entries})
  string(REGEX MATCH "\"([a-z0-9_]+) ([a-z0-9]+) [^ ]+ (linux[a-z0-9-]*) " matched "${entry}")
  list(APPEND linux_machines ${CMAKE_MATCH_1})
  set(machine_debian_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  set(machine_preset_${CMAKE_MATCH_1} ${CMAKE_MATCH_3})
endforeach()
list(LENGTH linux_machines count)
if(count LESS 2)
  message(FATAL_ERROR "scripts/common.sh names too few machines in LINUX_ARCHES: ${linux_machines}")
endif()
