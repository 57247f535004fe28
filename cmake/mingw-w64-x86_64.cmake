# Cross build for 64-bit Windows with Debian's MinGW-w64, posix thread model
# (g++-mingw-w64-x86-64-posix). Runtimes are linked statically, so that the modules import only
# Windows system DLLs. Executables built here run under Wine (tools/wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_pt_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_pt_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_pt_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_pt_triple}-windres)
set(CMAKE_OBJDUMP ${_pt_triple}-objdump CACHE FILEPATH "objdump of the cross toolchain")

set(CMAKE_FIND_ROOT_PATH /usr/${_pt_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into every binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test executables run in the Wine prefix that tools/wine-run.sh sets up.
get_filename_component(_pt_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR bash ${_pt_source_dir}/tools/wine-run.sh)

# Release modules and programs ship without symbols.
set(CMAKE_MODULE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
