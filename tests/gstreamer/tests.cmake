# The GStreamer plugin (included from tests/CMakeLists.txt): GStreamer's own
# programs and seek_check, a C program on GStreamer's API, with the build's
# plugin and a registry of the tests' own (no user's cache is read or
# written). Not under the sanitizers: the plugin is not built there.
if(NOT TARGET gstviradaz)
  return()
endif()
pkg_check_modules(GST_APP IMPORTED_TARGET gstreamer-app-1.0)
find_program(VIRADAZ_GST_LAUNCH gst-launch-1.0)
if(NOT GST_APP_FOUND OR NOT VIRADAZ_GST_LAUNCH OR NOT VIRADAZ_SYSTEM_PYTHON)
  message(STATUS "GStreamer's tools, its app library or Python missing: no GStreamer tests")
  return()
endif()
add_executable(gst_seek_check ${CMAKE_CURRENT_LIST_DIR}/seek_check.c)
set_target_properties(gst_seek_check PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON)
target_link_libraries(gst_seek_check PRIVATE viradaz::viradaz PkgConfig::GST PkgConfig::GST_APP)
target_compile_options(gst_seek_check PRIVATE -Wno-missing-field-initializers)
add_dependencies(gst_seek_check gstviradaz examples)
add_test(NAME e2e_gstreamer COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/gstreamer.sh)
set_tests_properties(e2e_gstreamer PROPERTIES LABELS e2e TIMEOUT 300 ENVIRONMENT
  "GST_PLUGIN_PATH=${VIRADAZ_GST_PLUGIN_DIR};GST_REGISTRY=${CMAKE_BINARY_DIR}/gstreamer-registry.bin;KTZ=$<TARGET_FILE:ktz>;SEEK_CHECK=$<TARGET_FILE:gst_seek_check>;MODULE=${CMAKE_BINARY_DIR}/examples/flagship.ktz;SRC=${PROJECT_SOURCE_DIR};PYTHON=${VIRADAZ_SYSTEM_PYTHON}")
