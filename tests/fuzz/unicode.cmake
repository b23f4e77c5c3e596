# Fuzz targets of the Unicode library.
vds_add_fuzzer(unicode_normalize SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/unicode_normalize.cpp
               LIBS vds_unicode SECONDS 20)
