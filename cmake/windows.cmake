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

# The libraries are static: libsndfile comes with its codecs, and with the
# compiler's stack-protection library their hardened builds call. Asked for
# again with the codecs named, so that a configuration made before they were
# built notices them.
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile flac ogg vorbisenc opus)
set_target_properties(PkgConfig::SNDFILE PROPERTIES INTERFACE_LINK_LIBRARIES
                      "${SNDFILE_STATIC_LDFLAGS};ssp")

# The Windows headers without their rarely used parts and without the min
# and max macros, which would break std::min and std::max.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

# The eight-lane (AVX2) code: GCC for Windows keeps the stack aligned to 16
# bytes only, yet spills 32-byte vectors with aligned moves. The assembler
# encodes every aligned vector move as the unaligned one instead, which costs
# nothing on an aligned address and cannot fault on an unaligned one.
add_compile_options(-Wa,-muse-unaligned-vector-move)

# What ships, viradaz.exe, ktz.exe and viradaz.dll: version information from
# the project's version; the programs' manifest (the UTF-8 code page, the
# Windows versions they were made for, no elevation); and the debug
# information moved into NAME.debug beside the file, which keeps a link to it
# (a debugger finds it there), so that what ships is stripped.
#   viradaz_windows_binary(TARGET "Description")
function(viradaz_windows_binary target description)
  get_target_property(type ${target} TYPE)
  set(dir ${CMAKE_BINARY_DIR}/windows)
  set(VZ_RC_NAME ${target})
  set(VZ_RC_DESCRIPTION ${description})
  if(type STREQUAL "EXECUTABLE")
    set(VZ_RC_FILE ${target}.exe)
    set(VZ_RC_TYPE VFT_APP)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/program.manifest.in
                   ${dir}/${target}.manifest @ONLY)
    # 1: the manifest a process is created with; 24: RT_MANIFEST.
    set(VZ_RC_MANIFEST "1 24 \"${dir}/${target}.manifest\"")
  else()
    set(VZ_RC_NAME viradaz)
    set(VZ_RC_FILE viradaz.dll)
    set(VZ_RC_TYPE VFT_DLL)
    set(VZ_RC_MANIFEST "")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows/version.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  if(VZ_RC_MANIFEST)
    set_source_files_properties(${dir}/${target}.rc PROPERTIES
                                OBJECT_DEPENDS ${dir}/${target}.manifest)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${VZ_RC_FILE} ${VZ_RC_FILE}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${VZ_RC_FILE}.debug ${VZ_RC_FILE}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}> VERBATIM)
endfunction()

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
  # The library as a Windows program uses it, through viradaz.dll and its
  # import library: the C interface's own tests, in C, and the C example,
  # which tests/windows/library.sh runs.
  add_executable(test_capi ${CMAKE_SOURCE_DIR}/tests/capi/test_capi.c)
  set_target_properties(test_capi PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(test_capi PRIVATE -Werror -Wstrict-prototypes -Wmissing-prototypes)
  target_link_libraries(test_capi PRIVATE viradaz::viradaz Threads::Threads)
  add_test(NAME windows_capi COMMAND test_capi ${VIRADAZ_NATIVE_BUILD}/tests/capi.ktz)
  set_tests_properties(windows_capi PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${env}"
                       LABELS windows TIMEOUT 300)
  add_executable(render_seeks ${CMAKE_SOURCE_DIR}/examples/embed/render_seeks.c)
  target_link_libraries(render_seeks PRIVATE viradaz::viradaz)
  file(GLOB scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*.sh)
  list(REMOVE_ITEM scripts ${wine})
  foreach(script ${scripts})
    get_filename_component(name ${script} NAME_WE)
    add_test(NAME windows_${name} COMMAND bash ${script})
    set_tests_properties(windows_${name} PROPERTIES FIXTURES_REQUIRED wine LABELS "windows;e2e"
      TIMEOUT 300 ENVIRONMENT
      "${env};WINE=${wine};VIRADAZ=$<TARGET_FILE:viradaz>;KTZ=$<TARGET_FILE:ktz>;LIBRARY=$<TARGET_FILE:libviradaz>;RENDER_SEEKS=$<TARGET_FILE:render_seeks>;SRC=${CMAKE_SOURCE_DIR};NATIVE=${VIRADAZ_NATIVE_BUILD}")
  endforeach()
  # Played in real time: alone, so that no other test takes the time it needs.
  set_tests_properties(windows_pulse_playback windows_ktz_play_pulse PROPERTIES RUN_SERIAL ON)
endfunction()
