// The server's threads: the worker pool and its sizes, the event-loop threads, and the periodic
// tasks the event loop starts. Defined in base/globals.cpp.
#pragma once

#include "vds/threads.h"

// The server's one worker pool (created at start-up; NULL before).
extern ldap_pvt_thread_pool_t connection_pool;
// Worker threads configured ("threads") and in tool mode ("tool-threads").
extern int connection_pool_max;
extern int vds_tool_thread_max;
// Event-loop threads (a power of two, at most 16) and the mask that picks a descriptor's thread.
extern int vdsd_daemon_threads;
extern int vdsd_daemon_mask;
// The periodic tasks the event loop starts; callers hold its rq_mutex around every call.
extern RunQueue vdsd_rq;
