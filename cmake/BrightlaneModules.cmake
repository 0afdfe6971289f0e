# Checks on the module graph of src/core, run at configure time.
#
# Every module folder is one static library bl_<name>. Static libraries may
# link each other in a circle without the linker complaining, so nothing else
# would stop two modules from growing into one another: these checks make the
# configure step fail instead.

# bl_check_module_graph_at_end(<root> <module>...) — runs both checks below on
# bl_<module>... once the whole project is configured, so a link added to a
# module anywhere (not only beside its definition) is seen too.
function(bl_check_module_graph_at_end root)
  set_property(GLOBAL PROPERTY BL_MODULE_ROOT ${root})
  set_property(GLOBAL PROPERTY BL_MODULES ${ARGN})
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _bl_check_module_graph)
endfunction()

function(_bl_check_module_graph)
  get_property(root GLOBAL PROPERTY BL_MODULE_ROOT)
  get_property(modules GLOBAL PROPERTY BL_MODULES)
  set(targets "")
  foreach(m ${modules})
    list(APPEND targets bl_${m})
  endforeach()
  bl_check_module_cycles(${targets})
  bl_check_module_includes(${root} ${modules})
endfunction()

# bl_check_module_cycles(<target>...) — fails when the link dependencies among
# the given targets (PUBLIC, PRIVATE and INTERFACE alike) contain a cycle, and
# names the cycle.
function(bl_check_module_cycles)
  set(targets ${ARGN})
  foreach(t ${targets})
    _bl_module_links(${t} "${targets}" deps)
    set(_deps_${t} ${deps})
  endforeach()
  # Depth-first search; a target met again while still on the path closes a cycle.
  set(done "")
  foreach(start ${targets})
    if(start IN_LIST done)
      continue()
    endif()
    set(path ${start})
    set(iters "0")
    while(path)
      list(GET path -1 node)
      list(GET iters -1 i)
      list(LENGTH _deps_${node} n)
      if(i LESS n)
        list(GET _deps_${node} ${i} next)
        math(EXPR i "${i} + 1")
        list(POP_BACK iters)
        list(APPEND iters ${i})
        if(next IN_LIST path)
          list(FIND path ${next} at)
          list(SUBLIST path ${at} -1 loop)
          list(APPEND loop ${next})
          list(JOIN loop " -> " text)
          message(FATAL_ERROR "Module dependency cycle: ${text}. A module may only link modules "
                              "that do not link it back; move the shared code into a module below both.")
        endif()
        if(NOT next IN_LIST done)
          list(APPEND path ${next})
          list(APPEND iters 0)
        endif()
      else()
        list(APPEND done ${node})
        list(POP_BACK path)
        list(POP_BACK iters)
      endif()
    endwhile()
  endforeach()
endfunction()

# The targets among <candidates> that <target> links, directly.
function(_bl_module_links target candidates out)
  get_target_property(type ${target} TYPE)
  set(links "")
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(l ${target} LINK_LIBRARIES)
    if(l)
      list(APPEND links ${l})
    endif()
  endif()
  get_target_property(il ${target} INTERFACE_LINK_LIBRARIES)
  if(il)
    list(APPEND links ${il})
  endif()
  set(result "")
  foreach(l ${links})
    # Private dependencies of a static library show up as $<LINK_ONLY:name>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
    if(l IN_LIST candidates AND NOT l IN_LIST result AND NOT l STREQUAL target)
      list(APPEND result ${l})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# bl_check_module_includes(<root> <module>...) — every `#include "m/..."` in
# <root>/<module> must name the module itself or a module that bl_<module>
# links directly, so the include graph is the link graph and the cycle check
# above covers it too. A module that links none of the others (numerics) can
# include nothing of theirs.
function(bl_check_module_includes root)
  set(modules ${ARGN})
  set(errors "")
  foreach(m ${modules})
    set(targets "")
    foreach(o ${modules})
      list(APPEND targets bl_${o})
    endforeach()
    _bl_module_links(bl_${m} "${targets}" deps)
    file(GLOB_RECURSE files ${root}/${m}/*.h ${root}/${m}/*.cpp)
    foreach(f ${files})
      file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
      foreach(line ${lines})
        string(REGEX MATCH "\"([a-z_]+)/" _ "${line}")
        set(inc ${CMAKE_MATCH_1})
        if(inc STREQUAL m OR NOT inc IN_LIST modules OR bl_${inc} IN_LIST deps)
          continue()
        endif()
        file(RELATIVE_PATH rel ${root} ${f})
        string(STRIP "${line}" line)
        list(APPEND errors "  ${rel}: ${line} (bl_${m} does not link bl_${inc})")
      endforeach()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n" text)
    message(FATAL_ERROR "Includes across modules that the module graph does not allow:\n${text}")
  endif()
endfunction()
