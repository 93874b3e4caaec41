# Installs the build into a scratch prefix and checks that every installed piece is there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(path bin/ombrel bin/ombrel-sim bin/ombrel-fleet lib/systemd/user/ombrel-fleet.service
             share/applications/ombrel.desktop
             share/icons/hicolor/32x32/apps/ombrel.png)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "missing after install: ${path}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
