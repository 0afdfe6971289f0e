# cmake -DBL_SOURCE_DIR=<repo> -DWORK_DIR=<scratch dir> -P module_graph_test.cmake
#
# Proves that configuring refuses a module cycle and an include across modules
# that the link graph does not allow, and accepts the modules as they are.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY ${BL_SOURCE_DIR}/src/core/ DESTINATION ${WORK_DIR}/core)

set(failures "")

# probe(<name> <expect: ok|fail> <text expected in the output or "">  [cmake args...])
function(probe name expect needle)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${BL_SOURCE_DIR}/tests/cmake/module_graph_probe -B ${WORK_DIR}/build
            -DBL_SOURCE_DIR=${BL_SOURCE_DIR} -DCORE_DIR=${WORK_DIR}/core ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  if(expect STREQUAL "ok" AND NOT rc EQUAL 0)
    set(failures "${failures}\n${name}: configure failed:\n${all}" PARENT_SCOPE)
  elseif(expect STREQUAL "fail" AND rc EQUAL 0)
    set(failures "${failures}\n${name}: configure succeeded although it had to fail" PARENT_SCOPE)
  elseif(needle AND NOT all MATCHES "${needle}")
    set(failures "${failures}\n${name}: output lacks \"${needle}\":\n${all}" PARENT_SCOPE)
  else()
    message(STATUS "${name}: ${expect} as expected")
  endif()
endfunction()

probe("modules as they are" ok "" -DINJECT_LINK=)
# numerics is the leaf every module builds on: linking anything of ours closes a circle.
probe("numerics links spectrum_ops" fail "Module dependency cycle: bl_[a-z_]+ -> .*bl_numerics"
      "-DINJECT_LINK=bl_numerics\\;bl_spectrum_ops")
# A longer way round: manager uses spectrum_ops, which must not reach back up.
probe("spectrum_ops links manager" fail "Module dependency cycle: bl_[a-z_]+ -> .*bl_manager"
      "-DINJECT_LINK=bl_spectrum_ops\\;bl_manager")

file(WRITE ${WORK_DIR}/core/numerics/injected.h "#pragma once\n#include \"spectrum_ops/spectrum_io.h\"\n")
probe("numerics includes spectrum_ops" fail "numerics/injected.h: #include \"spectrum_ops/spectrum_io.h\""
      -DINJECT_LINK=)
file(REMOVE ${WORK_DIR}/core/numerics/injected.h)
file(WRITE ${WORK_DIR}/core/analysis/injected.cpp "#include \"library/spectral_library.h\"\n")
probe("analysis includes library" fail "analysis/injected.cpp: #include \"library/spectral_library.h\""
      -DINJECT_LINK=)

# The window's panels: only the composing window may include several of them.
file(COPY ${BL_SOURCE_DIR}/src/ui/ DESTINATION ${WORK_DIR}/ui)
function(ui_probe name expect needle)
  execute_process(COMMAND ${CMAKE_COMMAND} -DUI_DIR=${WORK_DIR}/ui -P ${BL_SOURCE_DIR}/cmake/BrightlaneUiModules.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(all "${out}${err}")
  if(expect STREQUAL "ok" AND NOT rc EQUAL 0)
    set(failures "${failures}\n${name}: check failed:\n${all}" PARENT_SCOPE)
  elseif(expect STREQUAL "fail" AND rc EQUAL 0)
    set(failures "${failures}\n${name}: check passed although it had to fail" PARENT_SCOPE)
  elseif(needle AND NOT all MATCHES "${needle}")
    set(failures "${failures}\n${name}: output lacks \"${needle}\":\n${all}" PARENT_SCOPE)
  else()
    message(STATUS "${name}: ${expect} as expected")
  endif()
endfunction()
ui_probe("panels as they are" ok "")
file(READ ${WORK_DIR}/ui/live_plot.cpp original)
file(APPEND ${WORK_DIR}/ui/live_plot.cpp "#include \"spectrum_view_panel.h\"\n")
ui_probe("live plot includes the view panel" fail "ui/live_plot.cpp: #include \"spectrum_view_panel.h\"")
file(WRITE ${WORK_DIR}/ui/live_plot.cpp "${original}")
# A panel's second source file counts as the panel.
file(APPEND ${WORK_DIR}/ui/plot_tools_view.cpp "#include \"live_plot.h\"\n")
ui_probe("plot tools include the live plot" fail "ui/plot_tools_view.cpp: #include \"live_plot.h\"")
file(COPY ${BL_SOURCE_DIR}/src/ui/plot_tools_view.cpp DESTINATION ${WORK_DIR}/ui)
file(APPEND ${WORK_DIR}/ui/window_state.h "#include <QWidget>\n")
ui_probe("window state includes a widget" fail "ui/window_state.h: #include <QWidget>")

file(REMOVE_RECURSE ${WORK_DIR})
if(failures)
  message(FATAL_ERROR "Module graph checks misbehave:${failures}")
endif()
