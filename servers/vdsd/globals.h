// Process-wide settings of the server that its program entry defines and every module reads.
#pragma once

// Debug mask (-d): diagnostics whose level shares a bit with it go to the debug output.
extern int vds_debug;
// Syslog mask (-s) and the priority lines are sent with (-S).
extern int ldap_syslog;
extern int ldap_syslog_level;
// Run mode: 1 server, VDS_TOOL_MODE for the offline tools (which add flag bits above).
extern int vdsMode;

#define VDS_SERVER_MODE 0x0001
#define VDS_TOOL_MODE 0x0002
