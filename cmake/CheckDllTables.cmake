# Checks a built Windows module's import and export tables, read with the cross toolchain's
# objdump. Run with: cmake -DOBJDUMP=<objdump> -DMODULE=<dll> -DEXPORTS=<a;b;...> -P <this file>
# The module may import only these Windows system DLLs: KERNEL32, USER32, ADVAPI32 (registry
# reads: Boost.Interprocess names its shared folder after the boot id that Windows keeps in
# the registry), the C runtime msvcrt, and for the editor GDI32 (its window) and the drawing
# libraries (Direct2D, DirectWrite, WIC through OLE32, GDI+). Everything else is linked in
# statically. It must export exactly EXPORTS.
cmake_minimum_required(VERSION 3.25)
set(_allowed kernel32.dll user32.dll advapi32.dll msvcrt.dll gdi32.dll d2d1.dll dwrite.dll
             windowscodecs.dll ole32.dll oleaut32.dll gdiplus.dll)

execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE _dump RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed (${_rc})")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" _lines "${_dump}")
set(_imports "")
foreach(_l IN LISTS _lines)
  string(REGEX REPLACE "DLL Name: *" "" _dll "${_l}")
  string(STRIP "${_dll}" _dll)
  list(APPEND _imports "${_dll}")
endforeach()
if(NOT _imports)
  message(FATAL_ERROR "${MODULE}: no import table found")
endif()
foreach(_dll IN LISTS _imports)
  string(TOLOWER "${_dll}" _lower)
  if(NOT _lower IN_LIST _allowed)
    message(FATAL_ERROR "${MODULE} imports ${_dll}; allowed are ${_allowed}")
  endif()
endforeach()

# Export table: the lines "[   n] name" after "[Ordinal/Name Pointer] Table".
string(FIND "${_dump}" "[Ordinal/Name Pointer] Table" _at)
if(_at LESS 0)
  message(FATAL_ERROR "${MODULE}: no export table found")
endif()
string(SUBSTRING "${_dump}" ${_at} -1 _table)
string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_@]*" _entries "${_table}")
set(_exports "")
foreach(_e IN LISTS _entries)
  string(REGEX REPLACE ".*\\] " "" _name "${_e}")
  list(APPEND _exports "${_name}")
endforeach()
list(SORT _exports)
set(_expected ${EXPORTS})
list(SORT _expected)
if(NOT _exports STREQUAL _expected)
  message(FATAL_ERROR "${MODULE} exports '${_exports}', expected '${_expected}'")
endif()
file(SIZE ${MODULE} _size)
message(STATUS "${MODULE}: ${_size} bytes; imports ${_imports}; exports ${_exports}")
