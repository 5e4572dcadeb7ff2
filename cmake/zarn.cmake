# Helpers shared by every folder.

# zarn_library(NAME SOURCES ... [LIBS ...] [PRIVATE_LIBS ...] [PKG ...]
#              [INCLUDE dir])
# A static library whose public headers live in <folder>/include, or in
# INCLUDE (the application's libraries include "<folder>/<file>.hpp" from
# src/). LIBS and PKG are public, PRIVATE_LIBS only the library's own.
function(zarn_library name)
  cmake_parse_arguments(ARG "" "INCLUDE" "SOURCES;LIBS;PRIVATE_LIBS;PKG" ${ARGN})
  if(NOT ARG_INCLUDE)
    set(ARG_INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(ARG_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_LIBS})
  endif()
  foreach(pkg ${ARG_PKG})
    target_link_libraries(${name} PUBLIC PkgConfig::${pkg})
  endforeach()
endfunction()

# zarn_test(NAME SOURCES ... [LIBS ...] [TIMEOUT seconds] [LABELS ...]
#           [RESOURCE_LOCK name] [RUN_SERIAL])
# A GoogleTest program; each test case is registered with ctest. Tests that
# start heavy services or several processes take a RESOURCE_LOCK (no two
# holders run at once) or RUN_SERIAL (nothing else runs beside them).
# Under the sanitizer build every TIMEOUT is tripled. Programs named in
# ZARN_THREADED_TESTS also get the label "threaded".
function(zarn_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  if(ZARN_SANITIZE OR ZARN_TSAN)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * 3")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # ctest starts the tests of the programs given the longest time first (a
  # fresh build has no timings of its own yet), so that ctest -j is not left
  # waiting on one of them at the end.
  set(props TIMEOUT ${ARG_TIMEOUT} COST ${ARG_TIMEOUT}
      ENVIRONMENT "ZARN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(name IN_LIST ZARN_THREADED_TESTS)
    list(APPEND ARG_LABELS threaded)
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZARN_TESTS ${name})
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # ctest lists each program's cases before it runs them; under a sanitizer
  # on a loaded machine that alone can pass the default 5 s, and a program
  # whose list times out runs no test at all.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# zarn_pkg(NAME module...) imports a pkg-config module once as PkgConfig::NAME.
macro(zarn_pkg name)
  if(NOT TARGET PkgConfig::${name})
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET GLOBAL ${ARGN})
  endif()
endmacro()

# zarn_unity_apart(FILE...) compiles each FILE (relative to the calling
# folder) on its own in a unity build, outside the batches: for a source
# whose file-local names clash with another's of the same target. List it in
# the CMakeLists.txt beside the file, whichever folder's target compiles it;
# the mark is applied to every target once all folders are read (see
# zarn_unity_apply), and a listed file that no longer exists stops the
# configuration, so the list follows a file that moves.
function(zarn_unity_apart)
  foreach(file ${ARGN})
    get_filename_component(path ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${path})
      if(ZARN_UNITY)
        message(FATAL_ERROR "zarn_unity_apart: ${path} does not exist (moved? move its line too)")
      else()
        message(WARNING "zarn_unity_apart: ${path} does not exist (moved? move its line too)")
      endif()
    endif()
    set_property(GLOBAL APPEND PROPERTY ZARN_UNITY_APART ${path})
  endforeach()
endfunction()

# zarn_unity_apply(DIR) takes the sources listed by zarn_unity_apart out of
# the batches of every target defined in DIR and the folders under it.
function(zarn_unity_apply dir)
  get_property(apart GLOBAL PROPERTY ZARN_UNITY_APART)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY" OR type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(target_dir ${target} SOURCE_DIR)
    foreach(src ${sources})
      get_filename_component(path ${src} ABSOLUTE BASE_DIR ${target_dir})
      if(path IN_LIST apart)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zarn_unity_apply(${sub})
  endforeach()
endfunction()
