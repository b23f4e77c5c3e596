// The program's settings that the rewrite engine's diagnostics read, for the engine's tests
// (the server defines them in its library).
int vds_debug = 0;
int ldap_syslog = 0;
int ldap_syslog_level = 7;
int vdsMode = 0;
