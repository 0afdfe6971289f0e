# Writes the CTest entries of one Qt Test executable: one per test function,
# run as `EXE function`. Called after each build with EXE, NAME and OUT.
set(ENV{QT_QPA_PLATFORM} offscreen)
execute_process(COMMAND "${EXE}" -functions
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} -functions failed (${rc}):\n${errors}")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z_0-9]*\\(\\)" functions "${listing}")
set(labels "")
if(NAME MATCHES "_screenshot_test$")
  set(labels " LABELS screenshot")
endif()
set(text "")
foreach(f IN LISTS functions)
  string(REPLACE "()" "" f "${f}")
  string(APPEND text "add_test([=[${NAME}.${f}]=] [=[${EXE}]=] [=[${f}]=])\n"
    "set_tests_properties([=[${NAME}.${f}]=] PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT 600${labels})\n")
endforeach()
if(text STREQUAL "")
  message(FATAL_ERROR "${EXE} -functions listed no test function")
endif()
file(WRITE "${OUT}" "${text}")
