# What each package must hold, and what none may: included by install_test.cmake.
# Paths are relative to the package's root (the archive's top folder, or / for a .deb).

set(windows_files
    bin/quorvel.dll
    bin/quorvel.exe
    include/quorvel.h
    lib/libquorvel.dll.a
    lib/quorvel.def
    lib/cmake/quorvel/quorvelConfig.cmake
    lib/cmake/quorvel/quorvelConfigVersion.cmake
    lib/cmake/quorvel/quorvelTargets.cmake
    README.md
    LICENSE)
set(linux_files
    bin/quorvel
    include/quorvel.h
    include/quorvel_registry.h
    ${LIBDIR}/libquorvel.so
    ${LIBDIR}/libquorvelreg.so
    ${LIBDIR}/pkgconfig/quorvel.pc
    ${LIBDIR}/cmake/quorvel/quorvelConfig.cmake
    ${LIBDIR}/cmake/quorvel/quorvelConfigVersion.cmake
    ${LIBDIR}/cmake/quorvel/quorvelTargets.cmake
    share/doc/quorvel/README.md
    share/doc/quorvel/LICENSE
    share/doc/quorvel/copyright
    share/doc/quorvel/changelog.gz
    share/man/man1/quorvel.1.gz
    share/bash-completion/completions/quorvel)

# generator | package file (glob) | root inside the package | expected files
set(ZIP_file "quorvel-${VERSION}-win32.zip")
set(ZIP_root "quorvel-${VERSION}-win32/")
set(ZIP_files ${windows_files})
set(TGZ_file "quorvel-${VERSION}-Linux.tar.gz")
set(TGZ_root "quorvel-${VERSION}-Linux/")
set(TGZ_files ${linux_files})
set(DEB_file "quorvel_${VERSION}_*.deb")
set(DEB_root "usr/")
set(DEB_files ${linux_files})

# Build and test leftovers that an install rule of the wrong scope would pull in.
set(forbidden_pattern "gtest|gmock|googletest|_test|benchmark|wineprefix|CMakeFiles|\\.o(bj)?$")

function(list_package generator file out)
    if(generator STREQUAL "DEB")
        run(dpkg-deb --contents ${file})
        # "-rw-r--r-- root/root 1234 2026-01-01 00:00 ./usr/lib/libquorvel.so"
        string(REGEX MATCHALL "\\./[^\n]*" entries "${run_output}")
        list(TRANSFORM entries REPLACE "^\\./" "")
        list(TRANSFORM entries REPLACE " -> .*$" "")
    else()
        run(${CMAKE_COMMAND} -E tar tf ${file})
        string(REPLACE "\n" ";" entries "${run_output}")
    endif()
    list(FILTER entries EXCLUDE REGEX "(^$|/$)")
    set(${out} "${entries}" PARENT_SCOPE)
endfunction()

function(check_package generator dir)
    file(GLOB package "${dir}/${${generator}_file}")
    list(LENGTH package count)
    if(NOT count EQUAL 1)
        file(GLOB made "${dir}/*.*")
        message(FATAL_ERROR "${generator}: expected one ${${generator}_file}, found: ${made}")
    endif()
    list_package(${generator} ${package} entries)

    set(problems "")
    foreach(expected IN LISTS ${generator}_files)
        list(FIND entries "${${generator}_root}${expected}" at)
        if(at EQUAL -1)
            string(APPEND problems "\n  missing: ${${generator}_root}${expected}")
        endif()
    endforeach()
    foreach(entry IN LISTS entries)
        if(entry MATCHES "${forbidden_pattern}")
            string(APPEND problems "\n  not for shipping: ${entry}")
        elseif(NOT entry MATCHES "^${${generator}_root}")
            string(APPEND problems "\n  outside ${${generator}_root}: ${entry}")
        endif()
    endforeach()

    if(generator STREQUAL "DEB")
        # Without these, the package installs and its library fails to load.
        run(dpkg-deb --field ${package} Version Depends)
        if(NOT run_output MATCHES "Version: ${VERSION}\n")
            string(APPEND problems "\n  control Version is not ${VERSION}: ${run_output}")
        endif()
        foreach(dependency libc6 libstdc\\+\\+6 libsqlite3)
            if(NOT run_output MATCHES "Depends:[^\n]*${dependency}")
                string(APPEND problems "\n  Depends lacks ${dependency}: ${run_output}")
            endif()
        endforeach()
    endif()

    if(problems)
        string(REPLACE ";" "\n  " listing "${entries}")
        message(FATAL_ERROR "${generator} package ${package}:${problems}\nit holds:\n  ${listing}")
    endif()
    list(LENGTH entries files)
    message(STATUS "${generator}: ${package} holds the expected files (${files} in all)")
endfunction()
