# SPDX-FileCopyrightText: 2026 qvfilters developers
# SPDX-License-Identifier: Apache-2.0
# Where the CUPS scheduler looks for the driver: the filters in its filter directory, the
# PPD in its model directory (so that `lpinfo -m` lists it). Both directories come from
# cups-config at configure time and stay absolute whatever CMAKE_INSTALL_PREFIX says.
find_program(CUPS_CONFIG cups-config)
set(_qv_serverbin /usr/lib/cups)
set(_qv_datadir /usr/share/cups)
if(CUPS_CONFIG)
  execute_process(COMMAND ${CUPS_CONFIG} --serverbin OUTPUT_VARIABLE _qv_serverbin OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CUPS_CONFIG} --datadir OUTPUT_VARIABLE _qv_datadir OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(QV_CUPS_FILTER_DIR "${_qv_serverbin}/filter" CACHE PATH "Directory in which the CUPS scheduler looks for filters")
set(QV_CUPS_MODEL_DIR "${_qv_datadir}/model/qvfilters" CACHE PATH "Directory for the driver's PPD file (under the scheduler's model directory)")

# The scheduler runs a filter named in a PPD only when root owns it and nobody else may
# write it; an install run as root gives the owner, these permissions the rest.
set(QV_FILTER_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
foreach(filter qvpdfdrv qvrastdrv)
  if(TARGET ${filter})
    install(TARGETS ${filter} RUNTIME DESTINATION ${QV_CUPS_FILTER_DIR} PERMISSIONS ${QV_FILTER_PERMISSIONS})
  endif()
endforeach()
# The scheduler's helper lists the model directory as the scheduler's user: the PPD
# directory is made readable whatever the installing umask.
install(DIRECTORY DESTINATION ${QV_CUPS_MODEL_DIR} DIRECTORY_PERMISSIONS ${QV_FILTER_PERMISSIONS})
install(FILES ${CMAKE_SOURCE_DIR}/ppd/qvlaser.ppd DESTINATION ${QV_CUPS_MODEL_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
