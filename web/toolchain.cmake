# What the WebAssembly build needs before the libraries are defined: the
# emscripten compiler, and nlohmann-json (header-only) taken from the host's
# Debian package. The host's /usr/include cannot go on the include path (it
# holds the host's C library headers), so the json headers are copied into
# the build directory and used from there.
if(NOT EMSCRIPTEN)
  message(FATAL_ERROR "VIRADAZ_WEB builds with emscripten: configure with emcmake (make web)")
endif()

find_path(VIRADAZ_HOST_JSON_DIR nlohmann/json.hpp PATHS /usr/include /usr/local/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT VIRADAZ_HOST_JSON_DIR)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev (scripts/deps.sh web)")
endif()
set(VIRADAZ_WEB_JSON_INCLUDE ${CMAKE_BINARY_DIR}/host-include)
file(COPY ${VIRADAZ_HOST_JSON_DIR}/nlohmann DESTINATION ${VIRADAZ_WEB_JSON_INCLUDE})
add_library(viradaz-web-json INTERFACE)
target_include_directories(viradaz-web-json SYSTEM INTERFACE ${VIRADAZ_WEB_JSON_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS viradaz-web-json)

# The C++ library features the sources use and this toolchain lacks.
add_compile_options(-include ${CMAKE_CURRENT_LIST_DIR}/compat/std_library.h)

# The page runs without threads (they would need a cross-origin-isolated
# host): the player's thread support is its locks and atomics, which work
# on one thread as they are.
add_library(Threads::Threads INTERFACE IMPORTED)
