# Fuzz targets of the client library.
vds_add_fuzzer(ldap_schema SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/ldap_schema.cpp LIBS vds_ldap
               SECONDS 20)
