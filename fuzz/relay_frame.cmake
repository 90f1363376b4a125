find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::SODIUM)
  pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
endif()
ombrik_fuzz(relay_frame_fuzz
  SOURCES
    relay_frame_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/platform/p2p/key.cpp
    ${PROJECT_SOURCE_DIR}/platform/p2p/relay_frame.cpp
    ${PROJECT_SOURCE_DIR}/platform/p2p/relay_url.cpp
  DEPS platform_base PkgConfig::SODIUM)
