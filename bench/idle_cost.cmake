# The program at rest under a virtual display: one share, one active invitation, no guest.
if(TARGET ombrik-share AND TARGET ombrik-share-driver AND TARGET relay AND TARGET x_window)
  ombrik_bench(idle_cost SOURCES ${CMAKE_CURRENT_LIST_DIR}/idle_cost.cpp DEPS platform_base)
  if(TARGET idle_cost)
    add_dependencies(idle_cost ombrik-share ombrik-share-driver relay x_window)
    target_compile_definitions(idle_cost PRIVATE
      OMBRIK_APP="$<TARGET_FILE:ombrik-share>"
      OMBRIK_DRIVER="$<TARGET_FILE:ombrik-share-driver>"
      OMBRIK_RELAY="$<TARGET_FILE:relay>"
      OMBRIK_X_WINDOW="$<TARGET_FILE:x_window>")
  endif()
endif()
