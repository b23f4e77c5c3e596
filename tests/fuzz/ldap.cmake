# Fuzz targets of the client library.
vds_add_fuzzer(fuzz_ldap_url SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ldap_url.cpp LIBS vds_ldap SECONDS 20)
vds_add_fuzzer(fuzz_ldif SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ldif.cpp LIBS vds_ldap SECONDS 20)
vds_add_fuzzer(fuzz_ldap_filter SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ldap_filter.cpp LIBS vds_ldap SECONDS 20)
vds_add_fuzzer(fuzz_ldap_dn SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ldap_dn.cpp LIBS vds_ldap SECONDS 20)
vds_add_fuzzer(ldap_schema SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/ldap_schema.cpp LIBS vds_ldap
               SECONDS 20)
vds_add_fuzzer(fuzz_x509dn SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_x509dn.cpp LIBS vds_ldap SECONDS 20)
vds_add_fuzzer(fuzz_sasl_layer SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sasl_layer.cpp LIBS vds_ldap SECONDS 20)
vds_add_fuzzer(fuzz_ldap_controls SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ldap_controls.cpp
               LIBS vds_ldap SECONDS 20)
vds_add_fuzzer(fuzz_ldap_session SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_ldap_session.cpp
               LIBS vds_ldap SECONDS 20)
