# `cmake --install`: the program and, away from macOS, its launch helper, the desktop entry, the AppStream
# metadata and the icons in the places desktops look for them under the prefix. macOS ships the bundle instead.
function(velmora_install)
    set(app_id app.velmora.Velmora)
    if(APPLE)
        install(TARGETS velmora BUNDLE DESTINATION .)
        return()
    endif()
    install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(TARGETS velmora_launch RUNTIME DESTINATION ${VELMORA_HELPER_INSTALL_DIR})
    install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/${app_id}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/linux/${app_id}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/resources/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
    # What the About window shows: the maker's logo and the icon, laid out as in the source tree.
    install(FILES ${PROJECT_SOURCE_DIR}/resources/orvane-tech-logo.png DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/hicolor/256x256/apps/${app_id}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/velmora/icons/hicolor/256x256/apps)
    # The man page and the package's documents, compressed as Debian wants them (no name, no time stamp in the
    # gzip header, so two builds give the same bytes).
    set(docs_dir ${PROJECT_BINARY_DIR}/package-docs)
    set(compressed)
    foreach(pair "velmora.1:velmora.1.gz" "changelog:changelog.gz")
        string(REPLACE ":" ";" pair ${pair})
        list(GET pair 0 source)
        list(GET pair 1 target)
        add_custom_command(OUTPUT ${docs_dir}/${target}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${docs_dir}
            COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/resources/linux/${source} > ${docs_dir}/${target}
            DEPENDS ${PROJECT_SOURCE_DIR}/resources/linux/${source} VERBATIM)
        list(APPEND compressed ${docs_dir}/${target})
    endforeach()
    add_custom_target(velmora_docs ALL DEPENDS ${compressed})
    install(FILES ${docs_dir}/velmora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${docs_dir}/changelog.gz ${PROJECT_SOURCE_DIR}/resources/linux/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
endfunction()
