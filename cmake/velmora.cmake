# Helpers shared by the component CMake files.
#
# Each component directory keeps its sources flat; new files are picked up
# by the globs below, so adding a unit never needs a CMake edit.

# velmora_glob(OUT DIR [EXCLUDE name...]): the .cpp files of DIR.
function(velmora_glob out dir)
  cmake_parse_arguments(G "" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  foreach(x IN LISTS G_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${x}$")
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# velmora_test(NAME SOURCES... LIBS ...): a GoogleTest binary whose every test
# runs inside the sandbox runner (fresh net/mount/pid namespaces).
function(velmora_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VELMORA_BIN_DIR="${VELMORA_BIN_DIR}"
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${VELMORA_SANDBOX}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()
