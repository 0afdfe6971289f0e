# One helper per kind of target so every target gets the same warnings,
# include paths and test registration.

function(bl_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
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
  target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main Qt6::Test
    nlohmann_json::nlohmann_json)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${dir})
  target_compile_definitions(${name} PRIVATE
    BL_TEST_DATA_DIR="${dir}"
    BL_BIN_DIR="${CMAKE_BINARY_DIR}"
    BL_DRIVER_PATH="$<TARGET_FILE:BrightlaneDriver>"
    BL_CLI_PATH="$<TARGET_FILE:brightlane-cli>")
  if(lib STREQUAL "brightlane_core")
    # End-to-end tests run the driver and the CLI.
    add_dependencies(${name} BrightlaneDriver brightlane-cli)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 600)
endfunction()

# bl_add_qtest(file) — one Qt Test executable per widget test file.
function(bl_add_qtest file)
  get_filename_component(base ${file} NAME_WE)
  set(name ui_${base})
  add_executable(${name} ${file})
  bl_warnings(${name})
  target_link_libraries(${name} PRIVATE brightlane_ui brightlane_core Qt6::Test)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE BL_BIN_DIR="${CMAKE_BINARY_DIR}"
    BL_DRIVER_PATH="$<TARGET_FILE:BrightlaneDriver>")
  add_dependencies(${name} BrightlaneDriver)  # some widget tests run against the driver
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 600)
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
