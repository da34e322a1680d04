# The steps of the install tests, run with `cmake -P`: STEP names one, and the CMakeLists
# beside this file passes what it needs about the build under test.
#   install        cmake --install into a fresh prefix (the fixture the others use)
#   tool           the installed quorvel tool finds the installed library and runs
#   find_package   a host project finds the prefix and links its C and C++ programs
#   pkg_config     a C program built with only `pkg-config --cflags --libs quorvel`
#   msvc           an MSVC-style import library from the shipped .def, an MSVC-mode object
#   packages       what each CPack package holds
cmake_minimum_required(VERSION 3.25)

set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
                    ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

# A host program of this build, on Windows under the build's Wine.
function(run_host program key_path)
    run(${EMULATOR} ${program} ${key_path})
    message(STATUS "${program}: ${run_output}")
endfunction()

function(fresh_dir dir)
    file(REMOVE_RECURSE ${dir})
    file(MAKE_DIRECTORY ${dir})
endfunction()

# On Linux the registry service keeps its hives where this says: each step its own.
function(use_private_hives dir)
    if(NOT WINDOWS)
        fresh_dir(${dir}/hives)
        # The service refuses a registry folder that others may write, whatever the umask.
        file(CHMOD ${dir}/hives DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
             GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
        set(ENV{QUORVEL_REGISTRY_DIR} ${dir}/hives)
    endif()
endfunction()

if(STEP STREQUAL "install")
    file(REMOVE_RECURSE ${prefix})
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

elseif(STEP STREQUAL "tool")
    # The tool loads the library by its path: from beside it on Windows, from ../lib
    # elsewhere.
    set(dir ${WORK_DIR}/tool)
    fresh_dir(${dir})
    use_private_hives(${dir})
    set(tool ${prefix}/bin/quorvel${EXE_SUFFIX})
    set(path "Software\\quorvel\\install-test\\tool")
    run(${EMULATOR} ${tool} set HKCU ${path} greeting "from the installed tool")
    run(${EMULATOR} ${tool} get HKCU ${path} greeting)
    if(NOT run_output MATCHES "^from the installed tool\r?\n$")
        message(FATAL_ERROR "quorvel get printed \"${run_output}\"")
    endif()

elseif(STEP STREQUAL "find_package")
    set(dir ${WORK_DIR}/find_package)
    fresh_dir(${dir})
    if(WINDOWS)
        # A cross build looks for packages only under its find roots: the prefix is one.
        file(WRITE ${dir}/toolchain.cmake
             "include(\"${TOOLCHAIN_FILE}\")\nlist(APPEND CMAKE_FIND_ROOT_PATH \"${prefix}\")\n")
        set(platform -DCMAKE_TOOLCHAIN_FILE=${dir}/toolchain.cmake)
    else()
        set(platform -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
                     -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_C_FLAGS=${HOST_FLAGS}"
                     "-DCMAKE_CXX_FLAGS=${HOST_FLAGS}")
    endif()
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/consumer -B ${dir}/build -G ${GENERATOR}
        -DCMAKE_BUILD_TYPE=Release ${platform})
    run(${CMAKE_COMMAND} --build ${dir}/build)
    use_private_hives(${dir})
    run_host(${dir}/build/consumer_c${EXE_SUFFIX} "Software\\quorvel\\install-test\\c")
    run_host(${dir}/build/consumer_cxx${EXE_SUFFIX} "Software\\quorvel\\install-test\\cxx")

elseif(STEP STREQUAL "pkg_config")
    set(dir ${WORK_DIR}/pkg_config)
    fresh_dir(${dir})
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
    run(${PKG_CONFIG} --cflags quorvel)
    string(STRIP "${run_output}" cflags)
    run(${PKG_CONFIG} --libs quorvel)
    string(STRIP "${run_output}" libs)
    run(${PKG_CONFIG} --variable=libdir quorvel)
    string(STRIP "${run_output}" libdir)
    separate_arguments(cflags UNIX_COMMAND "${cflags} ${HOST_FLAGS}")
    separate_arguments(libs UNIX_COMMAND "${libs}")
    # Outside a standard library folder the program needs to be told where to load from.
    run(${C_COMPILER} -std=c99 -Wall -Wextra -Wpedantic -Werror ${cflags}
        ${SOURCE_DIR}/consumer/consumer.c -o ${dir}/consumer_c ${libs} -Wl,-rpath,${libdir})
    use_private_hives(${dir})
    run_host(${dir}/consumer_c "Software\\quorvel\\install-test\\pkg-config")

elseif(STEP STREQUAL "msvc")
    # lib.exe and link.exe are not here; lld-link does what both do with these inputs, and
    # clang's MSVC mode compiles as cl.exe does: _MSC_VER, stdcall names, #pragma comment.
    set(dir ${WORK_DIR}/msvc)
    fresh_dir(${dir})
    run(${LLD_LINK} /def:${prefix}/lib/quorvel.def /machine:x86 /out:${dir}/quorvel.lib)
    run(${CLANG} --target=i686-pc-windows-msvc -O1 -Wall -Werror -I${SOURCE_DIR}/msvc
        -I${prefix}/include -c ${SOURCE_DIR}/msvc/msvc_host.c -o ${dir}/msvc_host.obj)
    # No C runtime: the host needs only the system DLLs and quorvel.dll.
    run(${LLD_LINK} /nodefaultlib /safeseh:no /entry:host_main /subsystem:console
        ${dir}/msvc_host.obj ${dir}/quorvel.lib ${MINGW_LIB_DIR}/libkernel32.a
        ${MINGW_LIB_DIR}/libadvapi32.a
        /out:${dir}/msvc_host.exe)
    file(COPY ${prefix}/bin/quorvel.dll DESTINATION ${dir})
    run_host(${dir}/msvc_host.exe "")

elseif(STEP STREQUAL "packages")
    include(${SOURCE_DIR}/package_contents.cmake)
    set(dir ${WORK_DIR}/packages)
    string(REPLACE "," ";" generators "${PACKAGE_GENERATORS}")
    foreach(generator IN LISTS generators)
        fresh_dir(${dir}/${generator})
        run(${CPACK} -G ${generator} --config ${BUILD_DIR}/CPackConfig.cmake
            -B ${dir}/${generator})
        check_package(${generator} ${dir}/${generator})
    endforeach()

else()
    message(FATAL_ERROR "unknown STEP '${STEP}'")
endif()
