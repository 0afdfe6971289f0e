# Installs the plug-in SDK into a scratch prefix and builds the peak/FWHM
# example as a project of its own with find_package(BrightlanePlugin), the way
# a lab builds a plug-in outside this tree.
# -DBL_BIN_DIR=<our build> -DBL_SOURCE_DIR=<our source> -DWORK_DIR=<scratch>
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BL_BIN_DIR} --prefix ${WORK_DIR}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "installing the SDK failed: ${rc}")
endif()
file(WRITE ${WORK_DIR}/proj/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(outside_plugin CXX)
find_package(BrightlanePlugin 1.95 REQUIRED)
add_library(peak_fwhm MODULE ${BL_SOURCE_DIR}/examples/plugins/peak_fwhm/peak_fwhm.cpp)
target_link_libraries(peak_fwhm PRIVATE BrightlanePlugin::sdk)
")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/proj -B ${WORK_DIR}/proj/build
                        -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_BUILD_TYPE=Release
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "configuring a plug-in against the installed SDK failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/proj/build
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc)
  message(FATAL_ERROR "building a plug-in against the installed SDK failed:\n${out}")
endif()
