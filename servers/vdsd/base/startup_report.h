// The report of a failed start-up. While the server starts, the log lines that are meant to be
// seen whatever the masks say (level Any, or a level with the None bit) are kept unless the
// debug output already put them on standard error. When start-up fails they are written to
// standard error; once the process has detached, its standard error is gone, and they travel to
// the waiting parent through the wake-up pipe instead, which writes them to its own. So the
// reason of a failure reaches the terminal that started the server, once, at any debug level.
//
// Part of base/. Any part of the server may include it.
#pragma once

// Starts keeping lines, dropping any kept before (the program entry, before it reads its options,
// and again after the banner).
void vds_startup_report_begin();
// Called by the debug-line writer for each line it writes: kept while start-up runs when the
// level is one to be seen and standard error did not get the line. A line without a line end
// gets one.
void vds_startup_report_keep(int level, const char *text);
// The process detached: its report goes to the descriptor (the wake-up pipe's write end, which
// the report now owns), and every line to be seen is kept from now on.
void vds_startup_report_detached(int fd);
// Start-up is over with the status. A failing status writes the kept lines out (to standard
// error, or to the waiting parent, whose pipe then stays open until the process exits); status 0
// drops them and tells a waiting parent that the server serves, closing the pipe. Keeping ends;
// later calls do nothing.
void vds_startup_report_end(int status);
// The waiting parent's half: reads the child's word from the pipe's read end and returns the
// status to exit with: 0 at once when the child serves; otherwise 1 once the pipe has closed,
// after writing the lines of the failure to standard error.
int vds_startup_report_wait(int fd);
