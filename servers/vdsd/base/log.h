// The server's debug-line writer: every diagnostic of every part goes through vds_log. Any part
// may include this header.
#pragma once

#include <atomic>
#include <cstdarg>

// Level bits of the server's diagnostics (the level names of the "loglevel" directive).
inline constexpr int VDS_LOG_ANY = -1;  // every bit: shown whenever a mask is not 0
inline constexpr int VDS_LOG_TRACE = 0x0001;
inline constexpr int VDS_LOG_PACKETS = 0x0002;
inline constexpr int VDS_LOG_ARGS = 0x0004;
inline constexpr int VDS_LOG_CONNS = 0x0008;
inline constexpr int VDS_LOG_BER = 0x0010;
inline constexpr int VDS_LOG_FILTER = 0x0020;
inline constexpr int VDS_LOG_CONFIG = 0x0040;
inline constexpr int VDS_LOG_ACL = 0x0080;
inline constexpr int VDS_LOG_STATS = 0x0100;
inline constexpr int VDS_LOG_STATS2 = 0x0200;
inline constexpr int VDS_LOG_SHELL = 0x0400;
inline constexpr int VDS_LOG_PARSE = 0x0800;
inline constexpr int VDS_LOG_SYNC = 0x4000;
inline constexpr int VDS_LOG_NONE = 0x8000;

// Debug mask (-d): diagnostics whose level shares a bit with it go to the debug output.
extern int vds_debug;
// Syslog mask (-s, initially the Stats level) and the priority lines are sent with (-S).
extern int ldap_syslog;
extern int ldap_syslog_level;

// Set while the server starts: a line to be seen (level Any, or a level with the None bit) is
// then formed even when no mask asks for it, for the report of a failed start-up
// (base/startup_report.h).
extern std::atomic<bool> vds_startup_reporting;

// The syslog mask as it stands. A modify of cn=Log,cn=Monitor stores a new one while every
// log line reads it, so both go through an atomic view of the plain variable.
inline int vds_syslog_mask() {
  return std::atomic_ref<int>(ldap_syslog).load(std::memory_order_relaxed);
}
inline void vds_syslog_mask_set(int mask) {
  std::atomic_ref<int>(ldap_syslog).store(mask, std::memory_order_relaxed);
}

// Whether a line of the level is written anywhere: tested before formatting costly arguments
// (and before runs of lines), so nothing is formatted for a line that is not written.
inline bool vds_log_on(int level) {
  return ((vds_debug | vds_syslog_mask()) & level) != 0 ||
         ((level & VDS_LOG_NONE) != 0 && vds_startup_reporting.load(std::memory_order_relaxed));
}

// Writes one line (cut at 4 KB) to the debug output when the level shares a bit with vds_debug,
// and to syslog at ldap_syslog_level when it shares a bit with ldap_syslog; while the server
// starts, a line to be seen is also kept for the report of a failed start-up.
void vds_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void vds_vlog(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Every call tests the level where it stands, so that a line that is not written costs neither
// the call nor its arguments: requests log dozens of lines that are off in production.
#define vds_log(level, ...) (vds_log_on(level) ? vds_log(level, __VA_ARGS__) : void())
