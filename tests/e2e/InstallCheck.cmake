# Installs the build tree into a fresh prefix and checks what a user gets:
# both programs, the client's desktop entry, metainfo, icon and manual page, the server's service unit and
# manual page,
# and a server that starts.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE Result OUTPUT_QUIET)
if(NOT Result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${Result}")
endif()
foreach(File "${BINDIR}/voxlin" "${BINDIR}/voxlin-server" "${DATADIR}/applications/org.voxlin.Voxlin.desktop"
             "${DATADIR}/metainfo/org.voxlin.Voxlin.metainfo.xml"
             "${DATADIR}/icons/hicolor/scalable/apps/org.voxlin.Voxlin.svg" "lib/systemd/system/voxlin-server.service"
             "${MANDIR}/man1/voxlin-server.1" "${MANDIR}/man1/voxlin.1")
    if(NOT EXISTS "${PREFIX}/${File}")
        message(FATAL_ERROR "not installed: ${File}")
    endif()
endforeach()
execute_process(COMMAND "${PREFIX}/${BINDIR}/voxlin-server" --version
                RESULT_VARIABLE Result OUTPUT_VARIABLE Output)
if(NOT Result EQUAL 0 OR NOT Output MATCHES "^voxlin-server ")
    message(FATAL_ERROR "installed voxlin-server does not run: ${Result} ${Output}")
endif()
# The client answers --help without opening a window.
execute_process(COMMAND "${PREFIX}/${BINDIR}/voxlin" --help TIMEOUT 20
                RESULT_VARIABLE Result OUTPUT_VARIABLE Output)
if(NOT Result EQUAL 0 OR NOT Output MATCHES "^Usage: voxlin\n")
    message(FATAL_ERROR "installed voxlin does not answer --help: ${Result} ${Output}")
endif()
# The service runs the installed server on its state directory.
file(READ "${PREFIX}/lib/systemd/system/voxlin-server.service" Unit)
foreach(Line "ExecStart=${PREFIX}/${BINDIR}/voxlin-server --registration closed $VOXLIN_OPTIONS\n" "Environment=XDG_DATA_HOME=%S "
             "DynamicUser=yes" "StateDirectory=voxlin-server")
    string(FIND "${Unit}" "${Line}" At)
    if(At EQUAL -1)
        message(FATAL_ERROR "the installed voxlin-server.service lacks '${Line}'")
    endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
