# Fuzz targets of the kvt store.
vds_add_fuzzer(kvt_data_file SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/kvt_data_file.cpp LIBS vds_kvt SECONDS 20)
