# The metadata store's run record is compiled in alone: the rest of that library needs
# std::source_location, which clang 14 lacks.
ombrik_fuzz(blob_decoders
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_decoders.cpp
          ${PROJECT_SOURCE_DIR}/ovra-blobs/store/fs/meta/run_record.cpp
  DEPS ovra_blobs_api)
