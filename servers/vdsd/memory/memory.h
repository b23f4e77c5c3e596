// The server's checked heap allocation and the per-thread operation memory.
// The floor above base/: of the server's own code it uses only base/'s settings and debug-line
// writer.
#pragma once

#include "vds/ber.h"
#include "vds/threads.h"

// ---- Checked allocation ----------------------------------------------------------------------
// These never return NULL (except ch_realloc to size 0, which frees): on exhaustion they log
// the request and end the process with status 1. A request for 0 bytes is served as 1 byte.
// New blocks come from the heap; ch_free and ch_realloc also accept blocks of the calling
// thread's operation memory and hand them back to it.

void *ch_malloc(ber_len_t size);
void *ch_calloc(ber_len_t nelem, ber_len_t size);
void *ch_realloc(void *block, ber_len_t size);
char *ch_strdup(const char *string);
void ch_free(void *block);

// The checked functions as allocator hooks (the context argument is ignored): the memory of
// data that must live on the heap.
extern const BerMemoryFunctions ch_mfuncs;

// ---- Operation memory --------------------------------------------------------------------------
// A memory context holds one area of a worker thread, reused for every operation it runs. In
// stack mode blocks are cut upwards and freeing the most recent ones gives their space back; in
// buddy mode (a power-of-two size) blocks are split and merged by halves. When the area cannot
// serve a request, the block comes from the heap. Only the owning thread may use a context.

// The operation memory context of one thread.
struct OperationMemory;

// Installs vds_sl_mfuncs as the BER allocator hooks; once, before any thread starts.
void vds_sl_mem_init(void);
// The thread's memory context: an existing one is returned as it is unless fresh is set;
// otherwise it is reset (every earlier block forgotten, its area grown to size when smaller) or
// made and kept in the thread context. NULL when it cannot be kept there.
void *vds_sl_mem_create(ber_len_t size, int stack, ThreadContext *ctx, int fresh);
// Takes the memory context out of the thread context without freeing it; the caller owns it.
void vds_sl_mem_detach(ThreadContext *ctx, void *memctx);
// The thread context's free function: releases the context (with a NULL key only its buddy
// structures).
void vds_sl_mem_destroy(void *key, void *data);

// Allocation in a context; with no context, or when it is full, on the heap. Never NULL for an
// allocation: the heap's failures end the process.
void *vds_sl_malloc(ber_len_t size, void *ctx);
void *vds_sl_calloc(ber_len_t n, ber_len_t size, void *ctx);
// Size 0 frees and gives NULL. Blocks outside the context are resized on the heap.
void *vds_sl_realloc(void *ptr, ber_len_t size, void *ctx);
// Blocks outside the context (or with no context) go to the heap; NULL is ignored.
void vds_sl_free(void *ptr, void *ctx);
// The calling thread's memory context when ptr lies in its area, else NULL (always NULL in
// offline tool mode).
void *vds_sl_context(void *ptr);

// Block records of buddy mode, made 64 at a time.
struct SlBlockRecord;
SlBlockRecord *vds_replenish_sopool(OperationMemory *sh);

// The operation-memory functions as allocator hooks, each taking the context last.
extern const BerMemoryFunctions vds_sl_mfuncs;
