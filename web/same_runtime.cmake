# After the link of viradaz-simd.wasm: its runtime (viradaz-simd.js) must be
# viradaz.js but for the name of its module file, so that the page runs
# either module with viradaz.js; then the second runtime goes.
file(READ ${DIST}/viradaz.js reference)
file(READ ${DIST}/viradaz-simd.js simd)
string(REPLACE "viradaz-simd.wasm" "viradaz.wasm" simd "${simd}")
if(NOT simd STREQUAL reference)
  message(FATAL_ERROR "viradaz-simd.js is not viradaz.js: the page cannot run both modules with one runtime")
endif()
file(REMOVE ${DIST}/viradaz-simd.js)
