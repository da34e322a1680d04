# What `cmake --install` puts into a prefix: the library, its header, the quorvel tool, a
# CMake package (find_package(quorvel CONFIG) -> quorvel::quorvel) and, on Linux, the
# registry service library and a pkg-config file. Included from the top level once every
# target exists; the packages CPack makes hold exactly this.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVEL_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorvel)

install(TARGETS quorvel EXPORT quorvelTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quorvel.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS quorvel_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(WIN32)
    # For MSVC, whose lib.exe makes an import library from a .def alone: the names as the DLL
    # exports them, which is module/quorvel.def without the stdcall decoration.
    set(QUORVEL_MODULE_DEF ${PROJECT_SOURCE_DIR}/module/quorvel.def)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QUORVEL_MODULE_DEF})
    file(READ ${QUORVEL_MODULE_DEF} quorvel_def)
    string(REGEX REPLACE "@[0-9]+" "" quorvel_def "${quorvel_def}")
    file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/quorvel.def CONTENT
        "; quorvel.dll's exports, for lib /def:quorvel.def /machine:x86 /out:quorvel.lib\n${quorvel_def}")
    install(FILES ${PROJECT_BINARY_DIR}/quorvel.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
    set(QUORVEL_SERVICE_LIBRARY "")
else()
    # The installed library and tool find the service library beside the library. No run
    # path is left for CMake to change at install time: where the build tree's and the
    # installed one differ, CMake pads the build tree's with empty elements to make room, and
    # the loader reads an empty element as the working directory, so a program run from a
    # folder another user can write would load that user's libraries.
    # The tool has one run path for both: in the build tree it sits beside the libraries.
    set_target_properties(quorvel_tool PROPERTIES
        INSTALL_RPATH "\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}:\$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
    # The library keeps the build tree's folder there, and the installed copy gets $ORIGIN
    # from the rule below: memcheck, which the build tree's programs run under, takes the
    # loader's word-at-a-time reads of a library's $ORIGIN for faults.
    set_target_properties(quorvel PROPERTIES
        INSTALL_RPATH "${CMAKE_LIBRARY_OUTPUT_DIRECTORY}" BUILD_WITH_INSTALL_RPATH ON)
    install(CODE "file(RPATH_SET FILE
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:quorvel>\"
        NEW_RPATH \"\\\$ORIGIN\")")
    if(TARGET quorvel_registry_service)
        # It needs nothing of this project's: no run path at all.
        install(TARGETS quorvel_registry_service LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
        install(FILES ${PROJECT_SOURCE_DIR}/service/include/quorvel_registry.h
                DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
        set(QUORVEL_SERVICE_LIBRARY
            "${CMAKE_SHARED_LIBRARY_PREFIX}quorvelreg${CMAKE_SHARED_LIBRARY_SUFFIX}")
    else()
        set(QUORVEL_SERVICE_LIBRARY "")
    endif()

    # Relative to its own folder, so that the prefix may be moved, or chosen at install time.
    file(RELATIVE_PATH QUORVEL_PC_TO_PREFIX
        /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
    string(REGEX REPLACE "/$" "" QUORVEL_PC_TO_PREFIX "${QUORVEL_PC_TO_PREFIX}")
    set(QUORVEL_PC_LIBS "-lquorvel")
    if(QUORVEL_SERVICE_LIBRARY)
        # Hosts close the keys GetSubKey opens with the service's RegCloseKey.
        string(APPEND QUORVEL_PC_LIBS " -lquorvelreg")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/quorvel.pc.in
                   ${PROJECT_BINARY_DIR}/quorvel.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/quorvel.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION ${QUORVEL_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/quorvelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/quorvelConfig.cmake
    INSTALL_DESTINATION ${QUORVEL_PACKAGE_DIR}
    PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# Before 1.0 a minor release may change the exports.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorvelConfig.cmake
              ${PROJECT_BINARY_DIR}/quorvelConfigVersion.cmake
        DESTINATION ${QUORVEL_PACKAGE_DIR})

if(NOT WIN32)
    # The manual page, compressed as Debian policy asks (no name or time stamp in the gzip
    # header, so that builds give the same bytes), and bash completion.
    configure_file(${PROJECT_SOURCE_DIR}/packaging/quorvel.1 ${PROJECT_BINARY_DIR}/quorvel.1 @ONLY)
    find_program(QUORVEL_GZIP gzip REQUIRED)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/quorvel.1.gz
        COMMAND ${QUORVEL_GZIP} -9nf -k ${PROJECT_BINARY_DIR}/quorvel.1
        DEPENDS ${PROJECT_BINARY_DIR}/quorvel.1 VERBATIM)
    add_custom_target(quorvel_manual ALL DEPENDS ${PROJECT_BINARY_DIR}/quorvel.1.gz)
    install(FILES ${PROJECT_BINARY_DIR}/quorvel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    # Debian's documentation pair: the license as copyright, a compressed changelog.
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
        COMMAND ${QUORVEL_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
                > ${PROJECT_BINARY_DIR}/changelog.gz
        DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
    add_custom_target(quorvel_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
    install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
            RENAME copyright)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/quorvel.bash-completion
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME quorvel)
endif()

if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)
else()
    install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

include(${PROJECT_SOURCE_DIR}/packaging/cpack.cmake)
