# The AVX2 build of a source must define no symbol that the baseline build
# also defines: the linker keeps one copy of each inline function, and an AVX2
# copy chosen for the whole program stops it on CPUs without AVX2. Every
# global or weak symbol of OBJECTS must lie in one of the namespaces ALLOWED
# (semicolon-separated prefixes of the demangled name).
# cmake -DNM=nm -DOBJECTS=a.o;b.o -DALLOWED=ns1::;ns2:: -P private_symbols_test.cmake
if(NOT OBJECTS)
  message(FATAL_ERROR "no object files given")
endif()
set(bad "")
foreach(obj ${OBJECTS})
  execute_process(COMMAND ${NM} -C --defined-only ${obj} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${obj}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  foreach(line ${lines})
    # "<address> <type> <name>"; lower-case types are local to the object.
    if(NOT line MATCHES "^[0-9a-fA-F]* ([A-Zu]) (.*)$")
      continue()
    endif()
    set(name "${CMAKE_MATCH_2}")
    # The personality pointer is the same data in every object.
    if(name MATCHES "^DW\\.ref\\.")
      continue()
    endif()
    set(ok FALSE)
    foreach(prefix ${ALLOWED})
      string(FIND "${name}" "${prefix}" at)
      if(at GREATER_EQUAL 0)
        set(ok TRUE)
      endif()
    endforeach()
    if(NOT ok)
      list(APPEND bad "${name}")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "symbols shared with the baseline build:\n  ${text}")
endif()
message(STATUS "no shared symbols in ${OBJECTS}")
