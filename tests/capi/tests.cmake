# The C interface's own tests (included from tests/CMakeLists.txt).

# The test module, built from its song as the example songs are.
set(VIRADAZ_CAPI_MODULE ${CMAKE_BINARY_DIR}/tests/capi.ktz)
add_custom_command(OUTPUT ${VIRADAZ_CAPI_MODULE}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests
                   COMMAND ktz build ${PROJECT_SOURCE_DIR}/tests/data/capi.song.json
                           -o ${VIRADAZ_CAPI_MODULE} --force
                   DEPENDS ktz ${PROJECT_SOURCE_DIR}/tests/data/capi.song.json
                   COMMENT "Building the C interface's test module")
add_custom_target(capi_test_module ALL DEPENDS ${VIRADAZ_CAPI_MODULE})

# In C99, against the shared library: the header is C, and the library
# carries all it needs.
add_executable(test_capi ${CMAKE_CURRENT_LIST_DIR}/test_capi.c)
set_target_properties(test_capi PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(test_capi PRIVATE -Werror -Wstrict-prototypes -Wmissing-prototypes)
target_link_libraries(test_capi PRIVATE viradaz::viradaz Threads::Threads m)
add_dependencies(test_capi capi_test_module)
add_test(NAME capi COMMAND test_capi ${VIRADAZ_CAPI_MODULE})

# The shared library exports the C interface and nothing else.
add_test(NAME capi_exports
         COMMAND sh ${PROJECT_SOURCE_DIR}/scripts/check_exports.sh $<TARGET_FILE:libviradaz>
                 ${PROJECT_SOURCE_DIR}/capi/include/viradaz/viradaz.h
                 ${CMAKE_CURRENT_LIST_DIR}/abi/viradaz/viradaz.h)

# A program built against the 0.9.0 header (tests/capi/abi, as released) and
# run with today's shared library: it keeps working as the records grow,
# and renders what ktz render renders.
add_executable(test_abi_0_9 ${CMAKE_CURRENT_LIST_DIR}/test_abi_0_9.c)
set_target_properties(test_abi_0_9 PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
target_include_directories(test_abi_0_9 BEFORE PRIVATE ${CMAKE_CURRENT_LIST_DIR}/abi)
target_compile_options(test_abi_0_9 PRIVATE -Werror)
target_link_libraries(test_abi_0_9 PRIVATE viradaz::viradaz)
add_dependencies(test_abi_0_9 capi_test_module)
add_test(NAME capi_abi_0_9
         COMMAND sh -c "\"$0\" \"$1\" \"$2/abi.raw\" && \"$3\" render -q -f --seed 5 --seconds 2 --float -o \"$2/abi_ref.raw\" \"$1\" && cmp \"$2/abi.raw\" \"$2/abi_ref.raw\""
                 $<TARGET_FILE:test_abi_0_9> ${VIRADAZ_CAPI_MODULE} ${CMAKE_CURRENT_BINARY_DIR}
                 $<TARGET_FILE:ktz>)
