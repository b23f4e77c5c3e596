# Fuzz targets of the server's library.
vds_add_fuzzer(vdsd_filter SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/vdsd_filter.cpp LIBS vdsd_server
               SECONDS 20)
