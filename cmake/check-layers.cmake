# The layer rule of docs/architecture.md, read from the sources: a library's files include the
# project's headers of its own folder and of the libraries it links (directly or through
# another), never one above it. Every target sees the whole of src/ on its include path, so a
# header of a higher layer would otherwise compile, and the link lines alone would not show it.
#   cmake -DSOURCE_DIR=<project> -P cmake/check-layers.cmake
# A header's layer is the first part of its path; update/scripts/ is a library of its own.

cmake_policy(SET CMP0057 NEW)  # if(IN_LIST)

# Library folder: the folders its files may include from.
set(allowed_theme theme)
set(allowed_platform platform)
set(allowed_store store platform)
set(allowed_net net platform)
set(allowed_backup backup net store platform)
set(allowed_update_scripts update/scripts platform)
set(allowed_update update update/scripts net store platform)
set(allowed_control control backup update update/scripts net store theme platform)
set(allowed_ui ui theme)
set(allowed_app app ui control backup update update/scripts net store theme platform)

set(broken "")
foreach(layer theme platform store net backup update_scripts update control ui app)
    if(layer STREQUAL "update_scripts")
        set(folder update/scripts)
    else()
        set(folder ${layer})
    endif()
    file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/${folder}/*.cpp
         ${SOURCE_DIR}/src/${folder}/*.hpp)
    foreach(file ${files})
        if(layer STREQUAL "update" AND file MATCHES "^update/scripts/")
            continue()  # checked as a library of its own
        endif()
        file(STRINGS ${SOURCE_DIR}/src/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
        foreach(line ${includes})
            string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
            if(NOT header MATCHES "/")
                continue()  # beside the file
            endif()
            if(header MATCHES "^update/scripts/")
                set(from update/scripts)
            else()
                string(REGEX REPLACE "/.*" "" from "${header}")
            endif()
            if(NOT EXISTS ${SOURCE_DIR}/src/${from})
                continue()  # not a header of the project's own
            endif()
            if(NOT from IN_LIST allowed_${layer})
                list(APPEND broken "src/${file} (${layer}) includes ${header}")
            endif()
        endforeach()
    endforeach()
endforeach()

if(broken)
    list(JOIN broken "\n  " text)
    message(FATAL_ERROR "headers from a higher layer:\n  ${text}")
endif()
message(STATUS "every library includes only its own headers and those of the layers below it")
