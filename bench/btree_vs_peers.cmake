# Our B-tree over the in-memory page store against LMDB and SQLite (and std::map as the floor):
# point lookups, a forward scan, random and ascending insertion of 1 M entries.
if(OMBRIK_BENCH)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_LMDB REQUIRED IMPORTED_TARGET lmdb)
  pkg_check_modules(BENCH_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
  ombrik_bench(btree_vs_peers
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/btree_vs_peers.cpp
    DEPS kelm_tree_store PkgConfig::BENCH_LMDB PkgConfig::BENCH_SQLITE)
endif()
