ombrik_fuzz(fuzz_btree_pages
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/btree_pages.cpp
  DEPS kelm_tree_store)
