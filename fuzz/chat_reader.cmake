# The chat store's file reader alone, without the rest of the engine.
ombrik_fuzz(chat_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_reader.cpp ${PROJECT_SOURCE_DIR}/engine/chat_file.cpp
  DEPS platform_json platform_base)
