# The registry reader alone, without the rest of the engine.
ombrik_fuzz(registry_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_reader.cpp ${PROJECT_SOURCE_DIR}/engine/registry.cpp
  DEPS platform_json platform_base)
