# Runs the setup page's browser tests: installs the npm packages of the lock file into WORK_DIR
# when they are missing or the lock file changed, then runs node's test runner over TEST_FILES.
foreach(tool NODE NPM)
  if(NOT EXISTS "${${tool}}")
    message(FATAL_ERROR "The page's browser tests need Node.js 20 or later with npm (${tool} not found).")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK_DIR})
file(COPY_FILE ${SOURCE_DIR}/package.json ${WORK_DIR}/package.json ONLY_IF_DIFFERENT)
file(SHA256 ${SOURCE_DIR}/package-lock.json lock_hash)
set(installed_hash "")
if(EXISTS ${WORK_DIR}/node_modules/.zelvo-lock-hash)
  file(READ ${WORK_DIR}/node_modules/.zelvo-lock-hash installed_hash)
endif()
if(NOT EXISTS ${WORK_DIR}/node_modules/playwright-core OR NOT installed_hash STREQUAL lock_hash)
  file(COPY_FILE ${SOURCE_DIR}/package-lock.json ${WORK_DIR}/package-lock.json)
  execute_process(COMMAND ${NPM} ci --prefix ${WORK_DIR} --no-audit --no-fund
                  RESULT_VARIABLE npm_result)
  if(NOT npm_result EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${npm_result})")
  endif()
  file(WRITE ${WORK_DIR}/node_modules/.zelvo-lock-hash ${lock_hash})
endif()

set(artifacts ${WORK_DIR}/artifacts)
file(MAKE_DIRECTORY ${artifacts})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env
    ZELVO_NODE_MODULES=${WORK_DIR}
    ZELVO_PAGE_HOST=${PAGE_HOST}
    ZELVO_ARTIFACT_DIR=${artifacts}
    ${NODE} --test --test-reporter=spec ${TEST_FILES}
  RESULT_VARIABLE node_result)
if(NOT node_result EQUAL 0)
  message(FATAL_ERROR "browser tests failed (${node_result})")
endif()
message(STATUS "screenshot: ${artifacts}/setup-page.png")
