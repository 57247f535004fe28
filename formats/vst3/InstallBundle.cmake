# Installs the VST3 bundle. Runs at install time, when CMAKE_INSTALL_PREFIX holds the prefix
# actually chosen; PT_VST3_BUNDLE_DIR is set by the line before this script.
set(_pt_dest "${CMAKE_INSTALL_PREFIX}/lib/vst3")
if(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
  string(REGEX REPLACE "/+$" "" _pt_home "$ENV{HOME}")
  string(REGEX REPLACE "/+$" "" _pt_prefix "${CMAKE_INSTALL_PREFIX}")
  string(FIND "${_pt_prefix}/" "${_pt_home}/" _pt_at)
  if(_pt_home AND _pt_at EQUAL 0)
    set(_pt_dest "${_pt_home}/.vst3")
  endif()
endif()
file(INSTALL "${PT_VST3_BUNDLE_DIR}" DESTINATION "${_pt_dest}" USE_SOURCE_PERMISSIONS)
