# qv_glob_sources(OUT DIR): every .cpp directly in DIR. A layer that has no source yet gets an
# empty translation unit, so the build configures while the layer grows.
function(qv_glob_sources out dir)
    file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp")
    if(NOT srcs)
        string(MD5 tag "${dir}")
        set(empty "${CMAKE_BINARY_DIR}/empty_${tag}.cpp")
        if(NOT EXISTS "${empty}")
            file(WRITE "${empty}" "// intentionally empty\n")
        endif()
        set(srcs "${empty}")
    endif()
    set(${out} ${srcs} PARENT_SCOPE)
endfunction()
