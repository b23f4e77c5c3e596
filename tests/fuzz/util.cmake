# Fuzz targets of the utility library.
vds_add_fuzzer(util_text SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/util_text.cpp LIBS vds_util SECONDS 20)
