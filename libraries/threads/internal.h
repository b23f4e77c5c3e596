// State and helpers shared by the sources of the thread layer. Records are allocated with the
// BER allocator without a memory context, that is, from the heap.
#pragma once

#include "vds/ber.h"
#include "vds/threads.h"

namespace threads_internal {

// The mutex of the list of pools; it also guards the thread-context table. Taken after a
// pool's own mutex, never before it.
extern ldap_pvt_thread_mutex_t pool_list_mutex;

// The thread-specific key under which each worker keeps its context's address.
extern ldap_pvt_thread_key_t thread_context_key;

// The context shared by every thread that is not a pool worker.
extern ThreadContext main_thread_context;

// Enters a worker's context in the thread-context table and returns its slot (-1 when the
// table is full). The caller holds pool_list_mutex.
int context_table_enter(ThreadContext *ctx);
// Marks a slot returned by context_table_enter removed. The caller holds pool_list_mutex.
void context_table_remove(int slot);

}  // namespace threads_internal

// Platform set-up and tear-down; nothing is needed here, both return 0.
int ldap_int_thread_initialize(void);
int ldap_int_thread_destroy(void);

// Pool machinery start and stop, called by ldap_pvt_thread_initialize and
// ldap_pvt_thread_destroy only.
int ldap_int_thread_pool_startup(void);
int ldap_int_thread_pool_shutdown(void);

