ombrik_fuzz(blob_requests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_requests.cpp
  DEPS ovra_blobs_api)
