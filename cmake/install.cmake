# make install: the programs, the shared C library and the static libraries,
# the public header, pkg-config and CMake package files, man pages, the bash
# completion of ktz, the docs, and the bank and example songs under
# share/viradaz.
include(CMakePackageConfigHelpers)

set(VIRADAZ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/viradaz)

install(TARGETS viradaz ktz RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS libviradaz libviradaz-static
        EXPORT viradazTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Windows: the DLL's .def file, from which other toolchains make their own
# import library.
if(WIN32)
  install(FILES ${CMAKE_BINARY_DIR}/viradaz.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# The C interface is the library's only public face: its header and the
# version header it includes. The C++ layers under it are private.
install(FILES capi/include/viradaz/viradaz.h ${VIRADAZ_GENERATED}/viradaz/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/viradaz)

install(EXPORT viradazTargets NAMESPACE viradaz:: DESTINATION ${VIRADAZ_CMAKE_DIR})
configure_package_config_file(cmake/viradazConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/viradazConfig.cmake
                              INSTALL_DESTINATION ${VIRADAZ_CMAKE_DIR})
# Every 0.x release keeps the ABI of the earlier ones (docs/abi.md), so a
# request for 0.9 is met by 0.10 and later 0.x.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/viradazConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/viradazConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/viradazConfigVersion.cmake
        DESTINATION ${VIRADAZ_CMAKE_DIR})

# pkg-config: the paths are those of the configured prefix (make install
# configures it from PREFIX).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VIRADAZ_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(VIRADAZ_PC_LIBDIR "\${exec_prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VIRADAZ_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VIRADAZ_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/viradaz.pc.in ${CMAKE_CURRENT_BINARY_DIR}/viradaz.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/viradaz.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES man/viradaz.1 man/ktz.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES man/viradaz.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
install(FILES completions/ktz DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

install(FILES README.md docs/architecture.md docs/ktz-format.md docs/parameters.md
              docs/song-format.md docs/web.md docs/embedding.md docs/abi.md ${VIRADAZ_BANK_DOC}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/embed DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The bundled bank beside the example songs (the songs name it) and the
# modules the build made of them.
install(FILES examples/bank.json ${VIRADAZ_EXAMPLE_SONGS} ${VIRADAZ_EXAMPLE_MODULES}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/viradaz)

# The desktop's file type for modules (shared-mime-info), and the database
# brought up to date when installing into the running system (with DESTDIR,
# the package's installation does that).
install(FILES gstreamer/viradaz-ktz.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    find_program(VIRADAZ_UPDATE_MIME update-mime-database)
    if(VIRADAZ_UPDATE_MIME)
      execute_process(COMMAND \${VIRADAZ_UPDATE_MIME} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/mime\")
    endif()
  endif()")
