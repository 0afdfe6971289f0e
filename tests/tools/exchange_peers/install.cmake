# Installs the npm peers of the exchange-format tests into PREFIX and puts the
# peer script beside them (an ES module resolves its imports from its own
# folder). Without npm, or without the registry, nothing is installed and the
# peer tests skip with a message.
find_program(NPM npm)
file(MAKE_DIRECTORY ${PREFIX})
file(COPY ${SOURCE_DIR}/peer.mjs DESTINATION ${PREFIX})
if(NOT NPM)
  message(STATUS "npm not found: the exchange peer tests will be skipped")
  return()
endif()
if(EXISTS ${PREFIX}/node_modules/jcampconverter AND EXISTS ${PREFIX}/node_modules/spc-parser
   AND EXISTS ${PREFIX}/node_modules/convert-to-jcamp)
  return()
endif()
execute_process(COMMAND ${NPM} install --prefix ${PREFIX} --no-audit --no-fund --loglevel=error
                        jcampconverter@12 convert-to-jcamp@7 spc-parser@1
                RESULT_VARIABLE rc TIMEOUT 240)
if(NOT rc EQUAL 0)
  message(STATUS "npm install failed (${rc}): the exchange peer tests will be skipped")
endif()
