# The Windows build (see cmake/mingw-w64-x86_64.cmake): what differs from the
# native one. Included by CMakeLists.txt when building for Windows.

# The header-only libraries: the prefix links to Debian's headers.
find_path(VIRADAZ_CLI11_INCLUDE CLI/CLI.hpp REQUIRED)
find_path(VIRADAZ_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${VIRADAZ_CLI11_INCLUDE})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${VIRADAZ_JSON_INCLUDE})

# The Windows headers without their rarely used parts and without the min
# and max macros, which would break std::min and std::max.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

# The eight-lane (AVX2) code: GCC for Windows keeps the stack aligned to 16
# bytes only, yet spills 32-byte vectors with aligned moves. The assembler
# encodes every aligned vector move as the unaligned one instead, which costs
# nothing on an aligned address and cannot fault on an unaligned one.
add_compile_options(-Wa,-muse-unaligned-vector-move)

# The tests, under Wine: a prefix of the build's own (made by the first
# test, stopped after the last), the unit tests as one program, and the
# whole-program tests of tests/windows/, which compare with the native build.
function(viradaz_windows_tests)
  set(prefix ${CMAKE_BINARY_DIR}/wine-prefix)
  set(wine ${CMAKE_SOURCE_DIR}/tests/windows/wine.sh)
  set(env "WINEPREFIX=${prefix}")
  add_test(NAME windows_wine_start COMMAND bash ${wine} --start $<TARGET_FILE:ktz>)
  add_test(NAME windows_wine_stop COMMAND bash ${wine} --stop)
  set_tests_properties(windows_wine_start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${env}"
                       LABELS windows)
  set_tests_properties(windows_wine_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${env}"
                       LABELS windows)
  # The emulator runs it: wine.sh viradaz_tests.exe.
  add_test(NAME windows_unit COMMAND viradaz_tests --gtest_brief=1)
  set_tests_properties(windows_unit PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${env}"
                       LABELS windows TIMEOUT 300)
  file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*.sh)
  list(REMOVE_ITEM scripts ${wine})
  foreach(script ${scripts})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME windows_${name} COMMAND bash ${script})
    set_tests_properties(windows_${name} PROPERTIES FIXTURES_REQUIRED wine LABELS "windows;e2e"
      TIMEOUT 300 ENVIRONMENT
      "${env};WINE=${wine};VIRADAZ=$<TARGET_FILE:viradaz>;KTZ=$<TARGET_FILE:ktz>;SRC=${CMAKE_SOURCE_DIR};NATIVE=${VIRADAZ_NATIVE_BUILD}")
  endforeach()
  # Played in real time: alone, so that no other test takes the time it needs.
  set_tests_properties(windows_pulse_playback windows_ktz_play_pulse PROPERTIES RUN_SERIAL ON)
endfunction()
