# Shared build settings and helpers for every target of the project.

add_library(oxle_options INTERFACE)
target_compile_options(oxle_options INTERFACE -Wall -Wextra)
if(OXLE_WERROR)
  target_compile_options(oxle_options INTERFACE -Werror)
endif()
target_include_directories(oxle_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(oxle_options INTERFACE
  OXLE_PUBLIC_ORIGIN="${OXLE_PUBLIC_ORIGIN}")
if(OXLE_SANITIZE)
  target_compile_options(oxle_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(oxle_options INTERFACE -fsanitize=address,undefined)
  # GCC 12 at -O1 with these sanitizers takes the std::function inside
  # <regex>'s automaton (_NFA::_M_insert_subexpr_end) for maybe uninitialised:
  # a false positive from the standard library's own code. The normal build
  # keeps the warning, and -Werror with it, for ours.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(oxle_options INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
if(OXLE_TSAN)
  target_compile_options(oxle_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(oxle_options INTERFACE -fsanitize=thread)
endif()

# The modules in one line, lowest first. A module may link only modules
# before it in this line, so dependencies flow one way and never form a cycle;
# everything before `client` is the Qt-free core.
set(OXLE_MODULE_LINE state jobs transport package world_data minecraft install client admin)
set(OXLE_FIRST_GUI_MODULE client)

# oxle_module(NAME SOURCES ... [PUBLIC_DEPS ...] [DEPS ...])
# One static library per core module: oxle_NAME. PUBLIC_DEPS are what the
# module's public headers need; everything else goes in DEPS and stays private.
function(oxle_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;DEPS" ${ARGN})
  if(NOT name IN_LIST OXLE_MODULE_LINE)
    message(FATAL_ERROR "Module ${name} has no place in the module line (cmake/Oxle.cmake): add it there.")
  endif()
  add_library(oxle_${name} STATIC ${M_SOURCES})
  target_link_libraries(oxle_${name} PUBLIC oxle_options ${M_PUBLIC_DEPS} PRIVATE ${M_DEPS})
  # The core links no Qt, so moc has nothing to do here.
  set_target_properties(oxle_${name} PROPERTIES AUTOMOC OFF)
  set_property(GLOBAL APPEND PROPERTY OXLE_CORE_MODULES oxle_${name})
endfunction()

# oxle_module_layer(TARGET NAME)
# Places a target that is not made by oxle_module (the client's library, the
# administration library) at NAME in the module line.
function(oxle_module_layer target name)
  if(NOT name IN_LIST OXLE_MODULE_LINE)
    message(FATAL_ERROR "${name} has no place in the module line (cmake/Oxle.cmake).")
  endif()
  set_property(GLOBAL APPEND PROPERTY OXLE_LAYERED_TARGETS ${target})
  set_property(GLOBAL PROPERTY OXLE_LAYER_OF_${target} ${name})
endfunction()

# The place of a target in the module line, or -1 for a target outside it.
function(_oxle_layer_index target out)
  get_property(name GLOBAL PROPERTY OXLE_LAYER_OF_${target})
  if(NOT name AND target MATCHES "^oxle_(.+)$")
    get_property(core GLOBAL PROPERTY OXLE_CORE_MODULES)
    if(target IN_LIST core)
      set(name ${CMAKE_MATCH_1})
    endif()
  endif()
  if(name)
    list(FIND OXLE_MODULE_LINE ${name} index)
  else()
    set(index -1)
  endif()
  set(${out} ${index} PARENT_SCOPE)
endfunction()

# oxle_check_module_line()
# Stops configuration when a module links one at or above its own place in the
# line, or when a core module links Qt. Call it once every module exists.
function(oxle_check_module_line)
  list(FIND OXLE_MODULE_LINE ${OXLE_FIRST_GUI_MODULE} first_gui)
  string(REPLACE ";" " -> " line "${OXLE_MODULE_LINE}")
  get_property(core GLOBAL PROPERTY OXLE_CORE_MODULES)
  get_property(layered GLOBAL PROPERTY OXLE_LAYERED_TARGETS)
  foreach(target ${core} ${layered})
    _oxle_layer_index(${target} own)
    get_target_property(direct ${target} LINK_LIBRARIES)
    get_target_property(usage ${target} INTERFACE_LINK_LIBRARIES)
    foreach(item ${direct} ${usage})
      # Private dependencies of a static library show up as $<LINK_ONLY:item>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(NOT item OR item MATCHES "-NOTFOUND$")
        continue()
      endif()
      if(own LESS first_gui AND item MATCHES "^Qt[0-9]*::|^Qt[0-9]*[A-Z]|^-lQt")
        message(FATAL_ERROR "Core module ${target} links ${item}: the core (everything before "
          "${OXLE_FIRST_GUI_MODULE} in ${line}) must not link Qt.")
      endif()
      _oxle_layer_index(${item} other)
      if(other GREATER_EQUAL 0 AND other GREATER_EQUAL own)
        message(FATAL_ERROR "${target} links ${item}, which does not stand below it in the module line "
          "${line}. Move what both need into a module below both.")
      endif()
    endforeach()
  endforeach()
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
# A QtTest executable run on the offscreen platform, saving screens under the
# build folder's screens/ (never into the source tree).
# A wait that reaches its two-minute hang deadline takes six minutes to report
# (QtTest looks twice as long again to say how long it would have needed), so
# the suite's own limit leaves room for that report.
function(oxle_qtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE oxle_options ${T_DEPS} Qt6::Test Qt6::Widgets)
  target_compile_definitions(${name} PRIVATE
    OXLE_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OXLE_BINARY_DIR="${CMAKE_BINARY_DIR}"
    OXLE_SCREENS_DIR="${CMAKE_BINARY_DIR}/screens")
  if(TARGET oxle-library-server)
    add_dependencies(${name} oxle-library-server)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;OXLE_SERVER_BIN=${CMAKE_BINARY_DIR}/bin/oxle-library-server")
endfunction()

# Adds the listed subfolders of the current folder, in the order given.
# A listed folder without a CMakeLists.txt stops configuration.
function(oxle_add_subdirs)
  foreach(dir ${ARGN})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt does not exist: "
        "remove ${dir} from the list or add the folder.")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()
