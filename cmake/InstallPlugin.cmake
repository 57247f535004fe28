# Installs a plug-in module where hosts look for it. Runs at install time, when
# CMAKE_INSTALL_PREFIX holds the prefix actually chosen. The caller sets, before this script:
#   PT_INSTALL_SOURCE       the built module (a file, or a bundle folder)
#   PT_INSTALL_SYSTEM_DIR   the folder under the prefix, e.g. lib/clap
#   PT_INSTALL_USER_DIR     the folder under the user's home, e.g. .clap
#   PT_INSTALL_WINDOWS_DIR  the folder name hosts use on Windows, CLAP or VST3
# Linux: a prefix inside the user's home folder installs for that user (~/.clap, ~/.vst3); any
# other prefix installs into <prefix>/lib/clap or <prefix>/lib/vst3.
# Windows modules: a prefix inside the user's profile installs for that user into
# %LOCALAPPDATA%\Programs\Common\CLAP (or VST3); any other prefix installs for all users into
# %COMMONPROGRAMFILES%\CLAP (or VST3). Installed from Linux, the same folders of the Wine prefix
# in WINEPREFIX are used; without one, <prefix>/Common Files/CLAP (or VST3) is staged.

# Whether path lies inside root; nocase for Windows paths, which compare without case.
function(pt_inside path root nocase result)
  string(REGEX REPLACE "[/\\\\]+$" "" _root "${root}")
  string(REGEX REPLACE "[/\\\\]+$" "" _path "${path}")
  file(TO_CMAKE_PATH "${_root}" _root)
  file(TO_CMAKE_PATH "${_path}" _path)
  if(nocase)
    string(TOLOWER "${_root}" _root)
    string(TOLOWER "${_path}" _path)
  endif()
  string(FIND "${_path}/" "${_root}/" _at)
  if(_root AND _at EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(_pt_windows FALSE)
if(PT_INSTALL_WINDOWS_DIR)
  if(IS_DIRECTORY "${PT_INSTALL_SOURCE}")
    if(EXISTS "${PT_INSTALL_SOURCE}/Contents/x86_64-win")
      set(_pt_windows TRUE)
    endif()
  elseif(EXISTS "${PT_INSTALL_SOURCE}")
    file(READ "${PT_INSTALL_SOURCE}" _pt_magic LIMIT 2 HEX)
    if(_pt_magic STREQUAL "4d5a")
      set(_pt_windows TRUE)
    endif()
  endif()
endif()

if(_pt_windows)
  if(CMAKE_HOST_WIN32)
    set(_pt_system "$ENV{CommonProgramFiles}")
    set(_pt_user "$ENV{LOCALAPPDATA}/Programs/Common")
    set(_pt_profile "$ENV{USERPROFILE}")
  elseif(DEFINED ENV{WINEPREFIX} AND NOT "$ENV{WINEPREFIX}" STREQUAL "")
    set(_pt_system "$ENV{WINEPREFIX}/drive_c/Program Files/Common Files")
    # Wine names the user's profile after the Unix user.
    execute_process(COMMAND id -un OUTPUT_VARIABLE _pt_user_name OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_pt_profile "$ENV{WINEPREFIX}/drive_c/users/${_pt_user_name}")
    set(_pt_user "${_pt_profile}/AppData/Local/Programs/Common")
  else()
    set(_pt_system "${CMAKE_INSTALL_PREFIX}/Common Files")
    set(_pt_profile "")
    set(_pt_user "")
  endif()
  set(_pt_dest "${_pt_system}/${PT_INSTALL_WINDOWS_DIR}")
  if(_pt_profile)
    pt_inside("${CMAKE_INSTALL_PREFIX}" "${_pt_profile}" TRUE _pt_in_profile)
    if(_pt_in_profile)
      set(_pt_dest "${_pt_user}/${PT_INSTALL_WINDOWS_DIR}")
    endif()
  endif()
else()
  set(_pt_dest "${CMAKE_INSTALL_PREFIX}/${PT_INSTALL_SYSTEM_DIR}")
  if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
    pt_inside("${CMAKE_INSTALL_PREFIX}" "$ENV{HOME}" FALSE _pt_in_home)
    if(_pt_in_home)
      string(REGEX REPLACE "/+$" "" _pt_home "$ENV{HOME}")
      set(_pt_dest "${_pt_home}/${PT_INSTALL_USER_DIR}")
    endif()
  endif()
endif()
file(INSTALL "${PT_INSTALL_SOURCE}" DESTINATION "${_pt_dest}" USE_SOURCE_PERMISSIONS)
