# The readers of what a device on the LAN answers the port mapper's UPnP exchanges, alone.
find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::MINIUPNPC)
  pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
endif()
ombrik_fuzz(upnp_answers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_answers.cpp ${PROJECT_SOURCE_DIR}/platform/p2p/detail/upnp.cpp
  DEPS platform_base PkgConfig::MINIUPNPC)
