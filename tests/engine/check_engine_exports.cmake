# Checks the export (and, for the DLL, the import) table of the built engine
# module: exactly the sixteen model-interface names, undecorated; the DLL
# imports from the Windows kernel and the C run time only.
#   cmake -DMODULE=<file> -DKIND=so|dll -DTOOL=<nm or objdump> [-DOPTIONAL=ON] -P check_engine_exports.cmake
set(expected
  VQRT_FinalizeModel VQRT_GetBuildInfo VQRT_GetExtIOSpec VQRT_GetModelSpec VQRT_GetParameter
  VQRT_GetParameterIndices VQRT_GetParameterSpec VQRT_GetSignalSpec VQRT_GetSimState
  VQRT_InitializeModel VQRT_ModelError VQRT_ModelUpdate VQRT_ProbeSignals VQRT_Schedule
  VQRT_SetParameter VQRT_SetSimState)

if(NOT EXISTS "${MODULE}")
  if(OPTIONAL)
    message("SKIPPED: ${MODULE} has not been built")
    return()
  endif()
  message(FATAL_ERROR "${MODULE} does not exist")
endif()

if(KIND STREQUAL "so")
  execute_process(COMMAND ${TOOL} -D --defined-only --format=posix "${MODULE}"
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${MODULE}")
  endif()
  string(REPLACE "\n" ";" lines "${out}")
  set(exported "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) [TtDdBbRrVvWwGgSsiu] ")
      list(APPEND exported "${CMAKE_MATCH_1}")
    endif()
  endforeach()
else()
  execute_process(COMMAND ${TOOL} -p "${MODULE}" OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} failed on ${MODULE}")
  endif()
  # Exported names: the lines of the name pointer table, "[   n] Name".
  string(FIND "${out}" "[Ordinal/Name Pointer] Table" at)
  if(at LESS 0)
    message(FATAL_ERROR "${MODULE} has no export name table")
  endif()
  string(SUBSTRING "${out}" ${at} -1 table)
  string(REPLACE "\n" ";" lines "${table}")
  set(exported "")
  list(REMOVE_AT lines 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[\t ]*\\[ *[0-9]+\\] (.+)$")
      list(APPEND exported "${CMAKE_MATCH_1}")
    elseif(NOT line STREQUAL "")
      break()
    endif()
  endforeach()
  # Imported DLLs.
  string(REGEX MATCHALL "DLL Name: [^\n]+" dlls "${out}")
  foreach(d IN LISTS dlls)
    string(REPLACE "DLL Name: " "" d "${d}")
    string(TOLOWER "${d}" dl)
    if(NOT (dl STREQUAL "kernel32.dll" OR dl STREQUAL "msvcrt.dll" OR dl MATCHES "^api-ms-win-crt-.*\\.dll$"))
      message(FATAL_ERROR "${MODULE} imports from ${d}: only KERNEL32.dll and the C run time are allowed")
    endif()
  endforeach()
  if(NOT dlls)
    message(FATAL_ERROR "no import table found in ${MODULE}")
  endif()
  message(STATUS "imports: ${dlls}")
endif()

list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "${MODULE} exports\n  ${exported}\nexpected exactly\n  ${expected}")
endif()
message(STATUS "${MODULE}: exactly the sixteen VQRT_ names are exported")
