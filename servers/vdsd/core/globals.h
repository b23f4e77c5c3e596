// Process-wide settings that the program entry and the configuration write and every part of
// the server reads. Each is defined once, in globals.cpp. Any part may include this header.
#pragma once

// Debug mask (-d): diagnostics whose level shares a bit with it go to the debug output.
extern int vds_debug;
// Syslog mask (-s, initially the Stats level) and the priority lines are sent with (-S).
extern int ldap_syslog;
extern int ldap_syslog_level;
// Run mode: VDS_SERVER_MODE or VDS_TOOL_MODE in the low two bits, the offline tools' own flag
// bits above them; 0 until the server's initialisation stores it.
extern int vdsMode;

#define VDS_SERVER_MODE 0x0001
#define VDS_TOOL_MODE 0x0002
