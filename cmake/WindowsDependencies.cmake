# Dependencies of the Windows cross build, from Debian's packages.

# Boost.Interprocess is header-only. Debian's headers are reached through a folder that holds
# only boost/, so that no Linux system header leaks into the cross build.
set(PT_BOOST_HEADERS /usr/include/boost CACHE PATH "Boost's header folder (the boost/ inside it)")
if(NOT EXISTS ${PT_BOOST_HEADERS}/interprocess/shared_memory_object.hpp)
  message(FATAL_ERROR "Boost headers not found in ${PT_BOOST_HEADERS} (Debian: libboost-dev)")
endif()
set(_pt_boost_root ${CMAKE_BINARY_DIR}/boost-only)
file(MAKE_DIRECTORY ${_pt_boost_root})
file(CREATE_LINK ${PT_BOOST_HEADERS} ${_pt_boost_root}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_pt_boost_root})

# GoogleTest, built from Debian's sources (googletest) with the cross compiler.
if(PT_BUILD_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/googletest ${CMAKE_BINARY_DIR}/googletest)
  # Test lists are read when ctest runs, inside the Wine prefix, not at build time.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
