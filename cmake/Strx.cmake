# Helpers every library folder uses, so that each folder's CMakeLists stays a
# few lines and a new source or test file needs no build edit.

# strx_warnings(target): our own code builds warning-free.
function(strx_warnings target)
  # clang warns where g++ does not; the fuzzing build is not where warnings
  # are kept at bay.
  if(STRX_FUZZ)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  endif()
  # g++ 12 at -O3 reports overlapping copies inside "text" + std::string
  # that cannot happen (fixed in later releases); keep it a warning there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict)
  endif()
endfunction()

# strx_test_binary(target): a test binary is started once per test, so it
# is linked at a fixed address: the loader then relocates none of its own
# data (a sanitized stratum_tests started and ended in 0.30 s of CPU
# instead of 0.37).
function(strx_test_binary target)
  strx_warnings(${target})
  target_link_options(${target} PRIVATE -no-pie)
endfunction()

# strx_test_sources(out target sources...): what the target compiles for
# its test sources. With STRX_UNITY_TESTS=N (the test command gives 8) they
# are compiled N at a time, each batch one file that includes them: the
# test sources share most of their headers and templates, and in batches of
# 8 they took about a third of the compiler's time. The batches name their
# sources relative to the checkout, so that the compiler cache is shared
# between checkouts. A batch is one translation unit: names that a test
# source keeps to itself must not clash with those of its neighbours.
function(strx_test_sources out target)
  set(sources ${ARGN})
  if(NOT STRX_UNITY_TESTS GREATER 1)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  list(SORT sources)
  set(batches)
  set(text "")
  set(count 0)
  set(index 0)
  list(LENGTH sources left)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${source})
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR left "${left} - 1")
    if(count EQUAL STRX_UNITY_TESTS OR left EQUAL 0)
      set(batch ${CMAKE_CURRENT_BINARY_DIR}/${target}_batches/batch_${index}.cpp)
      # Written only when it changes, so that a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT ${batch} CONTENT "${text}" @ONLY)
      list(APPEND batches ${batch})
      math(EXPR index "${index} + 1")
      set(text "")
      set(count 0)
    endif()
  endforeach()
  set(${out} ${batches} PARENT_SCOPE)
endfunction()

# strx_test_includes(target): what the batches of strx_test_sources need.
function(strx_test_includes target)
  if(STRX_UNITY_TESTS GREATER 1)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    # Included into its batch, a source's fixtures in an unnamed namespace
    # look to g++ like a header's: the warning holds only for real headers.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# strx_library(name KIND [SHARED|STATIC] DEPS ... [SUBDIRS a b ...]): sources
# are src/*.cpp, public headers under include/. A library made of several
# folders (one per subsystem) names them in SUBDIRS; each folder then has its
# own src/ and include/.
function(strx_library name)
  cmake_parse_arguments(ARG "" "KIND" "DEPS;PRIVATE_DEPS;SUBDIRS" ${ARGN})
  if(NOT ARG_KIND)
    set(ARG_KIND STATIC)
  endif()
  set(roots ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SUBDIRS)
    list(TRANSFORM ARG_SUBDIRS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE roots)
  endif()
  set(sources)
  set(includes)
  foreach(root IN LISTS roots)
    file(GLOB_RECURSE part CONFIGURE_DEPENDS ${root}/src/*.cpp)
    list(APPEND sources ${part})
    if(EXISTS ${root}/include)
      list(APPEND includes ${root}/include)
    endif()
  endforeach()
  add_library(${name} ${ARG_KIND} ${sources})
  target_include_directories(${name} PUBLIC ${includes})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  strx_warnings(${name})
endfunction()

# strx_tests(name DEPS ... [SUBDIRS a b ...] [ALONE source ...]): one GoogleTest binary from
# tests/*.cpp (of every folder in SUBDIRS when given), registered with CTest,
# linked with the shared test doubles (strx_testing).
# Tests run with the source folder's tests/ as working directory so fixtures
# and helper scripts are found by relative path; with SUBDIRS the library
# folder itself is the working directory. ALONE names sources (relative to
# the folder) that are never batched: those given compile definitions of
# their own.
function(strx_tests name)
  if(NOT STRX_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS;SUBDIRS;ALONE" ${ARGN})
  set(workdir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(ARG_SUBDIRS)
    set(workdir ${CMAKE_CURRENT_SOURCE_DIR})
    set(sources)
    foreach(sub IN LISTS ARG_SUBDIRS)
      file(GLOB part CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/tests/*.cpp)
      list(APPEND sources ${part})
    endforeach()
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  endif()
  if(NOT sources)
    return()
  endif()
  list(TRANSFORM ARG_ALONE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set(batched)
  foreach(source IN LISTS sources)
    cmake_path(NORMAL_PATH source)
    if(NOT source IN_LIST ARG_ALONE)
      list(APPEND batched ${source})
    endif()
  endforeach()
  strx_test_sources(batched ${name} ${batched})
  add_executable(${name} ${batched} ${ARG_ALONE})
  strx_test_includes(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} strx_testing strx_test_password GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  strx_test_binary(${name})
  # CTest's cost data reads a test's name up to its first space; NO_PRETTY_VALUES keeps gtest's
  # "  # GetParam() = ..." out of the names, so that every test can be timed and started in order.
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${workdir}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "STRX_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# strx_layer(library name [DEPS folder ...] [LIBS target ...] [TEST_LIBS target ...]):
# one folder of a library made of layers (stratum/<name>/, hingeway/<name>/)
# as the object library <library>_<name>. Its include/ is visible to its own
# sources and tests and to the folders that declare it (transitively); an
# include of any other folder does not compile. DEPS names folders of the
# same library, LIBS other libraries. The folder's tests/*.cpp become the
# object library <library>_<name>_tests, built under the same rule and linked
# with TEST_LIBS besides the shared test doubles.
function(strx_layer library name)
  cmake_parse_arguments(ARG "" "" "DEPS;LIBS;TEST_LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  list(TRANSFORM ARG_DEPS PREPEND ${library}_ OUTPUT_VARIABLE deps)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  set(target ${library}_${name})
  if(sources)
    add_library(${target} OBJECT ${sources})
    target_include_directories(${target} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${target} PUBLIC ${deps} ${ARG_LIBS})
    strx_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${dir}/include)
    target_link_libraries(${target} INTERFACE ${deps} ${ARG_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ${library}_LAYERS ${name})
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(tests AND STRX_TESTS)
    strx_test_sources(tests ${target}_tests ${tests})
    add_library(${target}_tests OBJECT ${tests})
    strx_test_includes(${target}_tests)
    target_include_directories(${target}_tests PRIVATE ${dir}/tests)
    target_link_libraries(${target}_tests PRIVATE ${target} strx_testing ${ARG_TEST_LIBS} GTest::gtest GTest::gmock)
    strx_warnings(${target}_tests)
    set_property(GLOBAL APPEND PROPERTY ${library}_TEST_OBJECTS ${target}_tests)
  endif()
endfunction()

# strx_subsystem(name [DEPS folder ...] [LIBS target ...]): one folder of the
# engine (stratum/<name>/) as the layer stratum_<name>; its tests also see
# the engine's shared doubles (stratum_testing).
function(strx_subsystem name)
  strx_layer(stratum ${name} ${ARGN} TEST_LIBS stratum_testing)
endfunction()

# hgwy_subsystem(name [DEPS folder ...] [LIBS target ...]): one folder of the
# bridge library (hingeway/<name>/) as the layer hingeway_<name>.
function(hgwy_subsystem name)
  strx_layer(hingeway ${name} ${ARGN})
endfunction()

# strx_layered_library(library): the shared library <library> built from the
# folders beside the calling CMakeLists.txt that have one of their own (each
# declares itself with strx_layer), and its one test binary
# <library>_tests from the folders' tests, run with the library's folder as
# working directory.
function(strx_layered_library library)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
  get_property(layers GLOBAL PROPERTY ${library}_LAYERS)
  get_property(test_objects GLOBAL PROPERTY ${library}_TEST_OBJECTS)
  list(TRANSFORM layers PREPEND ${library}_)

  add_library(${library} SHARED)
  target_link_libraries(${library} PUBLIC ${layers})
  strx_warnings(${library})

  if(test_objects)
    add_executable(${library}_tests)
    target_link_libraries(${library}_tests PRIVATE ${library} ${test_objects} strx_testing strx_test_password
                                                   GTest::gtest GTest::gmock GTest::gtest_main)
    strx_test_binary(${library}_tests)
    gtest_discover_tests(${library}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      DISCOVERY_TIMEOUT 60
      NO_PRETTY_VALUES
      PROPERTIES ENVIRONMENT "STRX_TEST_BINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}")
  endif()
endfunction()
