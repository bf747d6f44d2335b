# Shared build settings and helpers for every target of the project.

add_library(oxle_options INTERFACE)
target_compile_options(oxle_options INTERFACE -Wall -Wextra)
target_include_directories(oxle_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(oxle_options INTERFACE
  OXLE_PUBLIC_ORIGIN="${OXLE_PUBLIC_ORIGIN}")
if(OXLE_SANITIZE)
  target_compile_options(oxle_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(oxle_options INTERFACE -fsanitize=address,undefined)
endif()

# oxle_module(NAME SOURCES ... DEPS ...)
# One static library per core module: oxle_NAME. Core modules never link Qt.
function(oxle_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(oxle_${name} STATIC ${M_SOURCES})
  target_link_libraries(oxle_${name} PUBLIC oxle_options ${M_DEPS})
  # The core links no Qt, so moc has nothing to do here.
  set_target_properties(oxle_${name} PROPERTIES AUTOMOC OFF)
  set_property(GLOBAL APPEND PROPERTY OXLE_CORE_MODULES oxle_${name})
endfunction()

# oxle_gtest(NAME SOURCES ... DEPS ... [TIMEOUT seconds])
# A GoogleTest executable registered with CTest as one test per case.
function(oxle_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  # No Qt here: without moc, and without build folder paths in every object,
  # the objects compile as in the GUI-off build, so a compiler cache serves
  # both. A file that needs a built program's path gets it on its own.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests AUTOMOC OFF)
  target_link_libraries(${name} PRIVATE oxle_options ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# oxle_qtest(NAME SOURCES ... DEPS ...)
# A QtTest executable run on the offscreen platform, saving screens under build/screens.
function(oxle_qtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE oxle_options ${T_DEPS} Qt6::Test Qt6::Widgets)
  target_compile_definitions(${name} PRIVATE
    OXLE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OXLE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OXLE_SCREENS_DIR="${PROJECT_SOURCE_DIR}/build/screens")
  if(TARGET oxle-library-server)
    add_dependencies(${name} oxle-library-server)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;OXLE_SERVER_BIN=${CMAKE_BINARY_DIR}/bin/oxle-library-server")
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt, in the order given first.
function(oxle_add_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
