# Our database against SQLite and LMDB on one file system: durable single-insert commits, one
# bulk transaction, point reads on 1 and 8 threads.
if(OMBRIK_BENCH)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(BENCH_LMDB REQUIRED IMPORTED_TARGET lmdb)
  pkg_check_modules(BENCH_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
  ombrik_bench(db_vs_peers
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/db_vs_peers.cpp
    DEPS kelm_db PkgConfig::BENCH_LMDB PkgConfig::BENCH_SQLITE)
endif()
