# Checks on the include graph of src/ui, run at configure time (and in
# script mode by the module_graph_check test).
#
# bl_check_ui_panels(<ui dir>) reads <ui dir>/panels.cmake and fails when
#  - a file includes the header of a panel other than its own (only the
#    composing files may include several), or
#  - a widget-free file includes a widget, the form, the plot or a panel.
cmake_policy(VERSION 3.25)

function(bl_check_ui_panels ui_dir)
  include(${ui_dir}/panels.cmake)
  set(owner_map "")
  foreach(pair ${BL_UI_PANEL_FILES})
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 f)
    list(GET kv 1 p)
    set(_owner_${f} ${p})
  endforeach()
  file(GLOB files ${ui_dir}/*.h ${ui_dir}/*.cpp)
  set(errors "")
  foreach(path ${files})
    get_filename_component(name ${path} NAME)
    get_filename_component(stem ${path} NAME_WE)
    if(stem IN_LIST BL_UI_COMPOSERS)
      continue()
    endif()
    set(owner "")
    if(stem IN_LIST BL_UI_PANELS)
      set(owner ${stem})
    elseif(DEFINED _owner_${name})
      set(owner ${_owner_${name}})
    endif()
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${lines})
      string(STRIP "${line}" line)
      string(REGEX MATCH "\"([a-z_0-9]+)\\.h\"" _ "${line}")
      set(inc "${CMAKE_MATCH_1}")
      if(inc AND inc IN_LIST BL_UI_PANELS AND NOT inc STREQUAL owner)
        list(APPEND errors "  ui/${name}: ${line} (a panel includes no other panel; use the window state)")
      endif()
      if(stem IN_LIST BL_UI_WIDGET_FREE)
        if(line MATCHES "[<\"](QtWidgets|Q[A-Za-z]*(Widget|Dialog|Window|Label|Box|Button|Bar|Edit)|qcustomplot|ui_[a-z_]+\\.h|plot_widget\\.h)"
           OR (inc AND inc IN_LIST BL_UI_PANELS))
          list(APPEND errors "  ui/${name}: ${line} (this file stays free of widgets)")
        endif()
      endif()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n" text)
    message(FATAL_ERROR "Includes in src/ui that the panel rules do not allow:\n${text}")
  endif()
endfunction()

# Script mode: cmake -DUI_DIR=<dir> -P BrightlaneUiModules.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED UI_DIR)
  bl_check_ui_panels(${UI_DIR})
endif()
