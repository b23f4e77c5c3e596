// The server's writer of the system log: lines go to the local syslog socket from a thread of
// their own, so that a worker never waits for the log's reader, and a socket that is missing
// costs a connection attempt now and then rather than one a line. Part of base/.
#pragma once

#include <cstddef>
#include <cstdint>

// Opens the system log as openlog does, with the same identity, options (LOG_PID puts the
// process id after the identity) and facility, and connects to the socket at once. Also opens
// the C library's own log for the few callers that use it directly.
void vds_openlog(const char *ident, int option, int facility);

// From now on lines go through the writer thread; before (while the process may still
// detach, which keeps no thread), each is sent by its caller.
void vds_system_log_start();

// Whether a line given now would reach a socket: false while the log is not open or no
// socket could be reached (and no new attempt is due), so that a line only the system log
// would take is not formatted at all.
bool vds_system_log_ready();

// Whether a line of the level would be written anywhere now: as vds_log_on, except that a
// level only the system log takes counts while that log's socket can be reached. Tested before
// a request's log lines are put together.
bool vds_log_reaches(int level);

// Whether a line given now for the system log alone may be left unformatted: true, and the
// line counted as dropped, while the queue is too full to be sure of taking a line of the
// longest length (the reader falls behind).
bool vds_system_log_drops_next();

// Queues the line at the priority (ORed with the facility of vds_openlog) for the writer;
// the line is dropped, and counted, when the socket cannot be reached or the queue is full.
void vds_system_log(int priority, const char *text, std::size_t len);

// Lines dropped so far because the queue was full or the socket refused them (reported to
// the log itself once it takes lines again).
std::uint64_t vds_system_log_dropped();

// The socket vds_openlog connects to (the system's one unless a test points it elsewhere
// before the log is opened).
void vds_system_log_socket(const char *path);
