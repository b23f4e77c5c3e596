# Fuzz targets of the BER library.
vds_add_fuzzer(ber_decode SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/ber_decode.cpp LIBS vds_ber SECONDS 20)
