# Packages of what cmake/install.cmake installs: a zip for Windows, a .deb and a .tar.gz for
# Linux. `cpack` in a build folder makes them.
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR "quorvel developers")
set(CPACK_PACKAGE_CONTACT "quorvel developers <quorvel@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES OFF)
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win32)
else()
    set(CPACK_GENERATOR "DEB;TGZ")
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION libs)
    # The summary is the first line; this is what follows it.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The library gives host programs four plain exported
functions over a persistent registry service of its own (SQLite hives).
The quorvel command reads, writes, lists, deletes, exports and imports
registry keys and values.")
    # Debian asks for stripped programs; the Windows zip keeps its debug information.
    set(CPACK_STRIP_FILES ON)
    # The machine hive is made on install (so every user reads HKEY_LOCAL_MACHINE at once)
    # and removed on purge; the loader cache learns of the libraries through the trigger.
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
        ${PROJECT_SOURCE_DIR}/packaging/deb/postrm ${PROJECT_SOURCE_DIR}/packaging/deb/triggers)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    # dpkg-shlibdeps (dpkg-dev) derives the dependencies, with versions, from what the
    # libraries need; the service library is in this package, so it looks there first.
    # Without it, the same packages are named unversioned.
    find_program(QUORVEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(QUORVEL_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libsqlite3-0")
    endif()
endif()

# Every archive unpacks into one folder named for the package, version and system.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)

include(CPack)
