// Shared internals of the BER library: the process-wide settings behind the option interface,
// and small helpers of the modules.
#pragma once

#include <atomic>

#include "vds/ber.h"

// The global debug mask copied into every new element and socket buffer.
extern std::atomic<int> ber_int_options;
// The installed allocator hooks, NULL until installed; never removed.
extern std::atomic<const BerMemoryFunctions *> ber_int_memory_fns;
// The BER log file; NULL means standard error.
extern std::atomic<FILE *> ber_pvt_err_file;
// Optional procedure that takes over ber_pvt_log_output.
extern std::atomic<BER_LOG_FN *> ber_int_log_proc;

// Stores a value into the BER error number.
void ber_int_set_errno(int value);
// Installs the allocator hooks: 0, or -1 when already installed or a hook is missing.
int ber_int_install_memory_fns(const BerMemoryFunctions *fns);

// Keeps the byte under the read pointer in the cached tag, before an in-place read can write
// the NUL behind a value over it; the tag reader takes it from there.
inline void ber_int_cache_next_byte(BerElement *ber) {
  ber->ber_tag = *reinterpret_cast<const unsigned char *>(ber->ber_ptr);
}

// Formats into the 1024-byte log buffer (at most 1022 characters kept) and prints the text.
void ber_int_log_vprint(const char *fmt, va_list args);

