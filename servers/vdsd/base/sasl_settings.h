// The SASL settings of the server: the host name and realm it announces, and the auxiliary
// property plug-ins it loads. Defined in base/globals.cpp.
#pragma once

extern char *sasl_host;
extern char *global_realm;
extern char *vds_sasl_auxprops;
