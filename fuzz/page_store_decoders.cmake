ombrik_fuzz(fuzz_page_store_decoders
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/page_store_decoders.cpp
  DEPS kelm_tree_store_page_store)
