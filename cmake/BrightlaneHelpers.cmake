# One helper per kind of target so every target gets the same warnings,
# include paths and test registration.
include(GoogleTest)
set(BL_HELPERS_DIR ${CMAKE_CURRENT_LIST_DIR})

# GCC 12 warns -Wrestrict and -Wstringop-overflow inside std::string's
# operator+ and copies at -O2/-O3 (its bugs 105329 and 105651: false
# positives in the library's own code), so those two are off for GCC.
# BRIGHTLANE_WERROR (on in CI) turns every other warning into an error.
option(BRIGHTLANE_WERROR "Treat compiler warnings as errors" OFF)
function(bl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
    $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overflow> $<$<BOOL:${BRIGHTLANE_WERROR}>:-Werror>)
endfunction()

# Precompiled headers for the tests: GoogleTest, nlohmann::json, Eigen and
# the Qt core classes for the GoogleTest executables, QtTest, QtWidgets and
# QCustomPlot for the widget tests. Each set is compiled once, in a holder
# target linked like its users, and reused by every test executable.
function(bl_test_pch_holder name)
  set(anchor ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// Holds the tests' precompiled headers.\n")
  endif()
  add_library(${name} OBJECT ${anchor})
  bl_warnings(${name})
  set_target_properties(${name} PROPERTIES AUTOMOC OFF AUTOUIC OFF)
  target_precompile_headers(${name} PRIVATE ${ARGN})
endfunction()

function(bl_gtest_pch target)
  if(NOT TARGET bl_gtest_pch)
    bl_test_pch_holder(bl_gtest_pch <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <Eigen/Dense>
      <QByteArray> <QDir> <QFile> <QProcess> <QString> <QStringList> <QTemporaryDir>
      <algorithm> <chrono> <cmath> <filesystem> <functional> <map> <memory> <string> <thread> <vector>)
    target_link_libraries(bl_gtest_pch PRIVATE bl_numerics GTest::gtest GTest::gmock Qt6::Test
      nlohmann_json::nlohmann_json)
  endif()
  target_precompile_headers(${target} REUSE_FROM bl_gtest_pch)
endfunction()

function(bl_qtest_pch target)
  if(NOT TARGET bl_qtest_pch)
    bl_test_pch_holder(bl_qtest_pch <QtTest> <QtWidgets> <qcustomplot.h> <nlohmann/json.hpp>
      <algorithm> <cmath> <functional> <map> <memory> <string> <vector>)
    target_link_libraries(bl_qtest_pch PRIVATE brightlane_ui brightlane_core Qt6::Test)
  endif()
  target_precompile_headers(${target} REUSE_FROM bl_qtest_pch)
endfunction()

# bl_add_gtest(NAME dir [LIB]) — one GoogleTest executable from every *_test.cpp
# in dir, linked against LIB (default: the whole core).
function(bl_add_gtest name dir)
  set(lib brightlane_core)
  if(ARGC GREATER 2)
    set(lib ${ARGV2})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp ${dir}/*_helpers.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  bl_warnings(${name})
  # The test files of one executable compile in batches: each batch
  # instantiates GoogleTest's, JSON's and Eigen's templates once instead of
  # once per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main Qt6::Test
    nlohmann_json::nlohmann_json)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${dir})
  bl_gtest_pch(${name})
  # The same GCC 12 false positive in std::string reports itself as
  # -Warray-bounds in test code that builds strings with operator+.
  target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds>)
  target_compile_definitions(${name} PRIVATE
    BL_TEST_DATA_DIR="${dir}"
    BL_BIN_DIR="${CMAKE_BINARY_DIR}"
    BL_DRIVER_PATH="$<TARGET_FILE:BrightlaneDriver>"
    BL_CLI_PATH="$<TARGET_FILE:brightlane-cli>")
  if(lib STREQUAL "brightlane_core")
    # End-to-end tests run the driver and the CLI.
    add_dependencies(${name} BrightlaneDriver brightlane-cli)
  endif()
  # One CTest entry per test case, so ctest -j spreads a long executable
  # over the cores; the list is taken when the executable has been built.
  # Registered at the end of the directory, so bl_test_properties() calls
  # after this one still reach every case.
  # (DEFER expands its arguments only when the call runs: the name goes in now.)
  cmake_language(EVAL CODE "cmake_language(DEFER CALL bl_register_gtest [[${name}]])")
endfunction()

# bl_test_properties(target PROP value ...) — CTest properties for every test
# case of a test executable (its cases are registered one by one, so
# set_tests_properties on the executable's name finds nothing).
function(bl_test_properties target)
  set_property(TARGET ${target} APPEND PROPERTY BL_TEST_PROPERTIES ${ARGN})
endfunction()

function(bl_register_gtest name)
  get_target_property(extra ${name} BL_TEST_PROPERTIES)
  if(NOT extra)
    set(extra "")
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 600 ${extra})
endfunction()

# bl_discover_qtests(target) — one CTest entry per test function of a Qt Test
# executable, listed with -functions after each build (as for GoogleTest).
function(bl_discover_qtests name)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_qtests.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${name}> -D NAME=${name} -D OUT=${list_file}
            -P ${BL_HELPERS_DIR}/BrightlaneQtestDiscover.cmake
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  # The main window's screenshot walks take their pictures after fixed
  # pauses and time-outs: CTest lists them (label "screenshot") only when
  # BL_TEST_ALL is set in its environment, as scripts/test does.
  set(gate "")
  if(name MATCHES "^ui_main_window.*_screenshot_test$")
    set(gate "AND \"\$ENV{BL_TEST_ALL}\"")
  endif()
  file(WRITE ${include_file}
    "if(EXISTS \"${list_file}\" ${gate})\n"
    "  include(\"${list_file}\")\n"
    "elseif(NOT EXISTS \"${list_file}\")\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# bl_add_qtest(file) — one Qt Test executable per widget test file.
function(bl_add_qtest file)
  get_filename_component(base ${file} NAME_WE)
  set(name ui_${base})
  add_executable(${name} ${file})
  bl_warnings(${name})
  target_link_libraries(${name} PRIVATE brightlane_ui brightlane_core Qt6::Test)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # A test that reaches a dialog's widgets through its form includes the form's header.
  set_target_properties(${name} PROPERTIES AUTOUIC_SEARCH_PATHS ${CMAKE_SOURCE_DIR}/src/ui)
  bl_qtest_pch(${name})
  target_compile_definitions(${name} PRIVATE BL_BIN_DIR="${CMAKE_BINARY_DIR}"
    BL_DRIVER_PATH="$<TARGET_FILE:BrightlaneDriver>")
  add_dependencies(${name} BrightlaneDriver)  # some widget tests run against the driver
  bl_discover_qtests(${name})
endfunction()

function(bl_add_bench file)
  get_filename_component(base ${file} NAME_WE)
  add_executable(${base} ${file})
  bl_warnings(${base})
  target_link_libraries(${base} PRIVATE brightlane_core bl_bench_main benchmark::benchmark)
  target_include_directories(${base} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${base} PRIVATE BL_BIN_DIR="${CMAKE_BINARY_DIR}"
    BL_DRIVER_PATH="$<TARGET_FILE:BrightlaneDriver>")
endfunction()
