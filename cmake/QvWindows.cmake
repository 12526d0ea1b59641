# qv_windows_resources(TARGET): the icon, the application manifest and the version resource of
# packaging/windows/ compiled into a Windows executable.
function(qv_windows_resources target)
    set(QV_ICON_FILE ${CMAKE_SOURCE_DIR}/resources/app_icon.ico)
    set(QV_MANIFEST_FILE ${CMAKE_BINARY_DIR}/qv-norvane.manifest)
    set(v ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} 0 0)
    if(PROJECT_VERSION_PATCH)
        list(REMOVE_AT v 2)
        list(INSERT v 2 ${PROJECT_VERSION_PATCH})
    endif()
    list(JOIN v "," QV_VERSION_COMMAS)
    list(JOIN v "." QV_VERSION_QUAD)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/qv-norvane.manifest ${QV_MANIFEST_FILE} @ONLY)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/qv-norvane.rc.in
                   ${CMAKE_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/${target}.rc)
endfunction()
