# Fuzz targets of the BER library.
vds_add_fuzzer(ber_decode SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/ber_decode.cpp LIBS vds_ber SECONDS 20)
vds_add_fuzzer(ber_get_next SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/ber_get_next.cpp LIBS vds_ber SECONDS 20)
vds_add_fuzzer(ber_roundtrip SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/ber_roundtrip.cpp LIBS vds_ber SECONDS 20)
vds_add_fuzzer(ber_dump_secrets SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/ber_dump_secrets.cpp LIBS vds_ber SECONDS 20)
