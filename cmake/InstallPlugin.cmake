# Installs a plug-in module where hosts look for it. Runs at install time, when
# CMAKE_INSTALL_PREFIX holds the prefix actually chosen. The caller sets, before this script:
#   PT_INSTALL_SOURCE       the built module (a file, or a bundle folder)
#   PT_INSTALL_SYSTEM_DIR   the folder under the prefix, e.g. lib/clap
#   PT_INSTALL_USER_DIR     the folder under the user's home, e.g. .clap
# A prefix inside the user's home folder installs for that user (~/.clap, ~/.vst3); any other
# prefix installs into <prefix>/lib/clap or <prefix>/lib/vst3.
set(_pt_dest "${CMAKE_INSTALL_PREFIX}/${PT_INSTALL_SYSTEM_DIR}")
if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  string(REGEX REPLACE "/+$" "" _pt_home "$ENV{HOME}")
  string(REGEX REPLACE "/+$" "" _pt_prefix "${CMAKE_INSTALL_PREFIX}")
  string(FIND "${_pt_prefix}/" "${_pt_home}/" _pt_at)
  if(_pt_home AND _pt_at EQUAL 0)
    set(_pt_dest "${_pt_home}/${PT_INSTALL_USER_DIR}")
  endif()
endif()
file(INSTALL "${PT_INSTALL_SOURCE}" DESTINATION "${_pt_dest}" USE_SOURCE_PERMISSIONS)
