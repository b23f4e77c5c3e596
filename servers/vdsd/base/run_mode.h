// The process itself: its run mode, its start time, its replication identity and the files it
// writes at start-up. Defined in base/globals.cpp; any part may include this header.
#pragma once

#include <ctime>

// Run mode: VDS_SERVER_MODE or VDS_TOOL_MODE in the low two bits, the offline tools' own flag
// bits above them; 0 until the server's initialisation stores it.
extern int vdsMode;

// The server's start time in seconds, taken once at start-up.
extern std::time_t starttime;

// The server's version banner; the text between its first two "$" names the build (the
// monitor shows it).
extern const char Versionstr[];

#define VDS_SERVER_MODE 0x0001
#define VDS_TOOL_MODE 0x0002

// This server's replication identity (0 to 4095).
extern int vds_serverID;
// Files the server writes at start-up (unset: none).
extern char *vdsd_args_file;
extern char *vdsd_pid_file;
