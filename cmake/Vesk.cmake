# Shared build helpers and third-party packages.
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Protobuf REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost REQUIRED)
find_package(CLI11 CONFIG QUIET)
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PQXX REQUIRED IMPORTED_TARGET libpqxx)
# the CPU profiler only (not its allocator), for the debug information
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
include(GoogleTest)

# vesk_library(<name> SOURCES ... [DEPS ...])
# One library per folder; the include root is the repository root, so headers
# are included as "utils/error.h".
function(vesk_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  # Generated protobuf sources define the same file-local tables: each
  # stays a file of its own in a unity build.
  foreach(src IN LISTS A_SOURCES)
    if(src MATCHES "\\.(pb|services)\\.cc$")
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# vesk_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest binary; every test case becomes a ctest test so `ctest -j`
# spreads them over the cores.
function(vesk_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  # Labels are set after discovery by a script of our own: a list of them
  # passed through PROPERTIES loses its separators on the way, so a second
  # label became a property name.
  if(A_LABELS)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# vesk_bench(<name> SOURCES ... [DEPS ...])
# A benchmark program run by `make bench`; prints its own ratios. Built by
# the target "benches" only, not by the default build that `make test` runs.
function(vesk_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VESK_BENCHES ${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()

# vesk_folder(<library> [DEPS ...] [TEST_DEPS ...] [LABELS ...] [EXTRA_SOURCES ...])
# The usual folder: every *.cpp but *_test.cpp and *_fuzz.cpp goes into the
# library, every *_test.cpp into one test binary <library>_test. Adding a
# file to a folder needs no edit here (re-run cmake, or let ninja notice).
function(vesk_folder name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;LABELS;EXTRA_SOURCES" ${ARGN})
  file(GLOB all_cpp CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_src ${A_EXTRA_SOURCES})
  set(test_src)
  foreach(f IN LISTS all_cpp)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    elseif(NOT f MATCHES "_fuzz\\.cpp$")
      list(APPEND lib_src ${f})
    endif()
  endforeach()
  vesk_library(${name} SOURCES ${lib_src} DEPS ${A_DEPS})
  if(test_src)
    vesk_test(${name}_test SOURCES ${test_src} DEPS ${name} ${A_TEST_DEPS} LABELS ${A_LABELS})
  endif()
endfunction()
