# quorvel_public_headers(<target> <folder> <header>...): gives <target> and its users the
# named headers of <folder> (a folder from the top of the source tree), and only those, under
# their path from the top: "<folder>/<header>". Each is a one-line header in the build tree
# that includes the real one, so the folder's other headers stay out of reach of everyone
# outside it; files inside it include their neighbours by name.
function(quorvel_public_headers target folder)
    set(public_dir ${PROJECT_BINARY_DIR}/public_headers/${target})
    # A header taken off the list must stop being found by an existing build, too.
    file(GLOB published RELATIVE ${public_dir}/${folder} ${public_dir}/${folder}/*)
    foreach(header IN LISTS published)
        if(NOT header IN_LIST ARGN AND NOT IS_DIRECTORY ${public_dir}/${folder}/${header})
            file(REMOVE ${public_dir}/${folder}/${header})
        endif()
    endforeach()
    foreach(header IN LISTS ARGN)
        set(real_header ${PROJECT_SOURCE_DIR}/${folder}/${header})
        if(NOT EXISTS ${real_header})
            message(FATAL_ERROR "quorvel_public_headers(${target}): no ${folder}/${header}")
        endif()
        # Written only when the line changes, so a reconfigure rebuilds nothing.
        file(CONFIGURE OUTPUT ${public_dir}/${folder}/${header}
             CONTENT "#include \"${real_header}\"\n")
    endforeach()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE $<BUILD_INTERFACE:${public_dir}>)
    else()
        target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${public_dir}>)
    endif()
endfunction()
