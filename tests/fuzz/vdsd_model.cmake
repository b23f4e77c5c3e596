# Fuzz targets of the server's data model.
vds_add_fuzzer(entry_decode SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/entry_decode.cpp LIBS vdsd_server
               SECONDS 20)
