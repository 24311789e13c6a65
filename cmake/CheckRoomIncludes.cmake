# cmake -DROOM=<room> "-DALLOWED=<rooms;...>" "-DFILES=<files;...>" -DSTAMP=<file>
#       -P CheckRoomIncludes.cmake
# Fails when one of FILES, all in the room ROOM of tools/hostctl, includes a header of another
# room that is not in ALLOWED (the rooms it links). The top level's files are the room "top".
# Touches STAMP when every include is allowed, so the build reruns the check only when a file
# of the room changes.
cmake_minimum_required(VERSION 3.25)
set(bad "")
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]tools/hostctl/")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "tools/hostctl/[^\">]+" header "${line}")
    string(REPLACE "tools/hostctl/" "" rest "${header}")
    if(rest MATCHES "/")
      string(REGEX REPLACE "/.*" "" used "${rest}")
    else()
      set(used top)
    endif()
    if(NOT used STREQUAL ROOM AND NOT used IN_LIST ALLOWED)
      string(APPEND bad "\n  ${file}: ${header}")
    endif()
  endforeach()
endforeach()
if(bad)
  if(ALLOWED)
    string(REPLACE ";" ", " allowed "${ALLOWED}")
  else()
    set(allowed "no other room")
  endif()
  message(FATAL_ERROR "the room ${ROOM} of tools/hostctl may use ${allowed} "
                      "(docs/architecture.md, \"The console's rooms\"), yet includes:${bad}")
endif()
file(WRITE "${STAMP}" "")
