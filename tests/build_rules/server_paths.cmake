# Every server path lives in src/transport (endpoints): a path spelled out in
# a screen or a module escapes the one helper that encodes ids as a single
# segment. Run with -DROOT=<a source tree laid out like src/>; stops with the
# files that spell "/api/v2" outside ROOT/transport.
if(NOT ROOT)
  message(FATAL_ERROR "server_paths.cmake needs -DROOT=<folder>")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${ROOT}
  ${ROOT}/*.cpp ${ROOT}/*.hpp ${ROOT}/*.h ${ROOT}/*.inl)
set(offenders)
foreach(source ${sources})
  if(source MATCHES "^transport/")
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} hits REGEX "/api/v2")
  if(hits)
    list(APPEND offenders ${source})
  endif()
endforeach()
if(offenders)
  list(JOIN offenders ", " listed)
  message(FATAL_ERROR "Server paths outside transport/endpoints: ${listed}")
endif()
list(LENGTH sources count)
message(STATUS "No server path outside transport (${count} files read)")
