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
// the NUL behind a value over it; the tag reader takes it from there. At the end of the data
// there is no next byte to keep (the buffer may end there).
inline void ber_int_cache_next_byte(BerElement *ber) {
  if (ber->ber_ptr < ber->ber_end)
    ber->ber_tag = *reinterpret_cast<const unsigned char *>(ber->ber_ptr);
}

// The unit reader's word to the topmost layer of a socket buffer, when that is a debug layer,
// on where the units of the stream read through it begin, so that while nothing is logged the
// layer need not follow the stream to know: the next byte read begins a unit; the unit that
// began there takes `size` bytes in all (told once its header is read); the element holds the
// part of the unit read so far (which the layer follows when logging came on since it stopped
// following).
void ber_int_sb_unit_start(Sockbuf *sb);
void ber_int_sb_unit_size(Sockbuf *sb, ber_len_t size);
void ber_int_sb_unit_so_far(Sockbuf *sb, const BerElement *ber);
// The bytes of a unit being read that the element holds: the identifier and length bytes (in
// its header area) and the content read so far.
void ber_int_unit_read(const BerElement *ber, berval *head, berval *content);

// Formats into the 1024-byte log buffer (at most 1022 characters kept) and prints the text.
void ber_int_log_vprint(const char *fmt, va_list args);

