# Fuzz targets of the server's library.
vds_add_fuzzer(vdsd_filter SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/vdsd_filter.cpp LIBS vdsd_server
               SECONDS 20)
if(TARGET vdsd_filter)
  # The filter tests' user types.
  target_include_directories(vdsd_filter PRIVATE ${PROJECT_SOURCE_DIR}/tests/vdsd/core)
endif()
vds_add_fuzzer(vdsd_sync_request SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/vdsd_sync_request.cpp
               LIBS vdsd_server SECONDS 10)
