# Fails when the plug-in library exports any symbol: the host finds the plug-in through the object
# that registers it while the library loads, so nothing of ours or of the libraries linked into
# it may be visible to the host or to other libraries loaded into the host's process.
#
#   cmake -DNM=nm -DLIBRARY=libkorvane-webservice.so -P ExportedSymbols.cmake
execute_process(COMMAND ${NM} --dynamic --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
if(NOT listing STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} exports symbols it must not:\n${listing}")
endif()
message(STATUS "${LIBRARY} exports no symbols")
