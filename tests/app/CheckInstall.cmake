# Installs the build into a scratch prefix and checks that every installed piece is there.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(path bin/ombrel bin/ombrel-sim bin/ombrel-launch share/applications/ombrel.desktop
             share/metainfo/com.velmarin.ombrel.metainfo.xml
             share/icons/hicolor/scalable/apps/ombrel.svg
             share/icons/hicolor/16x16/apps/ombrel.png share/icons/hicolor/32x32/apps/ombrel.png
             share/icons/hicolor/256x256/apps/ombrel.png
             share/man/man1/ombrel.1.gz share/man/man1/ombrel-launch.1.gz
             share/man/man1/ombrel-sim.1.gz share/doc/ombrel/copyright)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "missing after install: ${path}")
  endif()
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
