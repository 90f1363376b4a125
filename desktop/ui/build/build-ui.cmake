# Builds the web interface and writes the C++ source that embeds it. Run in script mode:
#   cmake -DUI_DIR=<desktop/ui> -DOUT_DIR=<built folder> -DOUTPUT=<.cpp> -DNPM=<npm> -DNODE=<node>
#         -P build-ui.cmake
# Installs the npm packages first (npm ci) when node_modules is missing; one build at a time does.

foreach(var UI_DIR OUT_DIR OUTPUT NPM NODE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build-ui.cmake: ${var} is not set")
  endif()
endforeach()

file(LOCK "${UI_DIR}/.npm-ci.lock" GUARD PROCESS TIMEOUT 900)
if(NOT EXISTS "${UI_DIR}/node_modules/.package-lock.json")
  message(STATUS "web interface: npm ci")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${UI_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "web interface: npm ci failed (${result})")
  endif()
endif()
file(LOCK "${UI_DIR}/.npm-ci.lock" RELEASE)

execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${OUT_DIR}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${UI_DIR}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "web interface: the build failed (${result})")
endif()

execute_process(
  COMMAND "${NODE}" "${UI_DIR}/build/embed.mjs" "${OUT_DIR}" "${OUTPUT}"
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "web interface: embedding the built files failed (${result})")
endif()
