# Fails when the plug-in library exports any symbol: the host finds the plug-in through the object
# that registers it while the library loads, so nothing of ours or of the libraries linked into
# it may be visible to the host or to other libraries loaded into the host's process.
#
#   cmake -DNM=nm -DLIBRARY=libkorvane-webservice.so -P ExportedSymbols.cmake
#   cmake -DWINDOWS=1 -DOBJDUMP=x86_64-w64-mingw32-objdump -DLIBRARY=libkorvane-webservice.dll \
#         -P ExportedSymbols.cmake
# (OBJDUMP may also be llvm-objdump, which reads ARM64 DLLs.)
if(WINDOWS)
  # A DLL's exports are the entries of its export table's name list.
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
                  OUTPUT_VARIABLE headers ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}: ${errors}")
  endif()
  set(listing "")
  string(FIND "${headers}" "[Ordinal/Name Pointer] Table" table)
  if(table GREATER_EQUAL 0)
    string(SUBSTRING "${headers}" ${table} -1 names)
    string(REGEX MATCHALL "\n[ \t]*\\[ *[0-9]+\\][^\n]*" entries "${names}")
    string(JOIN "" listing ${entries})
  endif()
  # llvm-objdump (for ARM64 DLLs) lists them as "ordinal RVA name" lines after "Export Table:".
  string(FIND "${headers}" "Export Table:" table)
  if(table GREATER_EQUAL 0)
    string(SUBSTRING "${headers}" ${table} -1 names)
    string(REGEX MATCHALL "\n[ \t]*[0-9]+[ \t]+0x[0-9a-fA-F]+[^\n]*" entries "${names}")
    string(JOIN "" exports ${entries})
    string(APPEND listing "${exports}")
  endif()
else()
  execute_process(COMMAND ${NM} --dynamic --defined-only --format=posix ${LIBRARY}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
  endif()
endif()
# A toolchain that cannot keep its run time's own exports out names them in TOOLCHAIN_EXPORTS.
foreach(name IN LISTS TOOLCHAIN_EXPORTS)
  string(REGEX REPLACE "\n[^\n]*[ \t]${name}(\n|$)" "\\1" listing "${listing}")
endforeach()
string(STRIP "${listing}" listing)
if(NOT listing STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} exports symbols it must not:\n${listing}")
endif()
message(STATUS "${LIBRARY} exports no symbols")
