# Helpers every library folder uses, so that each folder's CMakeLists stays a
# few lines and a new source or test file needs no build edit.

# strx_warnings(target): our own code builds warning-free.
function(strx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# strx_library(name KIND [SHARED|STATIC] DEPS ...): sources are src/*.cpp,
# public headers under include/.
function(strx_library name)
  cmake_parse_arguments(ARG "" "KIND" "DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_KIND)
    set(ARG_KIND STATIC)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} ${ARG_KIND} ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  strx_warnings(${name})
endfunction()

# strx_tests(name DEPS ...): one GoogleTest binary from tests/*.cpp, registered
# with CTest. Tests run with the source folder's tests/ as working directory so
# fixtures and helper scripts are found by relative path.
function(strx_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  strx_warnings(${name})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests
    DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "STRX_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
endfunction()
