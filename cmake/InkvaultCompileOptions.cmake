# Compile options shared by every target of the project.

if(INKVAULT_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Sources of a target live in its folder; new files are picked up without editing CMake files.
function(inkvault_glob_sources out_var)
    set(sources)
    foreach(folder IN LISTS ARGN)
        file(GLOB folder_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp")
        list(APPEND sources ${folder_sources})
    endforeach()
    set(${out_var} ${sources} PARENT_SCOPE)
endfunction()

function(inkvault_target_defaults target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                             -Wimplicit-fallthrough)
    if(INKVAULT_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    # Every program of a sanitized build starts with the project's sanitizer options.
    get_target_property(type ${target} TYPE)
    if(INKVAULT_SANITIZE AND type STREQUAL "EXECUTABLE")
        target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/AddressSanitizerOptions.cpp")
    endif()
endfunction()
