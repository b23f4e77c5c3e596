// The BER error number and the option interface: element options, the global debug mask, the
// allocator hooks and the log settings.
#include "internal.h"

// Keeps the BER error number and moves option values between callers and either one element or the
// process-wide settings. A null element selects the global switch and a non-null one the element's
// own, so the same option number can reach different storage. Both entry points turn away a null
// value pointer first. Most failures go through one helper that records a parameter error, and
// that store goes wherever the errno hook points.
std::atomic<int> ber_int_options{0};
int *(*ber_int_errno_fn)(void) = nullptr;

namespace {

// Shared by all threads for as long as no hook is installed in ber_int_errno_fn.
int own_errno = 0;

// Options that apply only without an element.
bool is_global_option(int option) {
  // LBER_OPT_BER_DEBUG is absent because it works both ways: the global mask without an element,
  // the element's own mask with one.
  return option == LBER_OPT_LOG_PRINT_FN || option == LBER_OPT_MEMORY_FNS ||
         option == LBER_OPT_LOG_PRINT_FILE || option == LBER_OPT_MEMORY_INUSE ||
         option == LBER_OPT_LOG_PROC;
}

int refuse() {
  ber_int_set_errno(LBER_ERROR_PARAM);
  return -1;
}

}  // namespace

int *ber_errno_addr(void) {
  return ber_int_errno_fn != nullptr ? ber_int_errno_fn() : &own_errno;
}

void ber_int_set_errno(int value) {
  // Any thread may write the number; the store itself is atomic.
  std::atomic_ref<int>(*ber_errno_addr()).store(value, std::memory_order_relaxed);
}

int ber_get_option(const BerElement *ber, int option, void *out) {
  if (out == nullptr) return refuse();
  if (ber == nullptr) {
    switch (option) {
      case LBER_OPT_BER_DEBUG:
        *static_cast<int *>(out) = ber_int_options.load();
        return 0;
      case LBER_OPT_LOG_PRINT_FILE:
        *static_cast<FILE **>(out) = ber_pvt_err_file.load();
        return 0;
      case LBER_OPT_MEMORY_INUSE:
        // Fails without touching the error number, unlike refuse().
        return -1;
      default:
        return refuse();
    }
  }
  if (is_global_option(option)) return refuse();
  BER_ASSERT( LBER_VALID( ber ) );
  switch (option) {
    case LBER_OPT_BER_OPTIONS:
      *static_cast<int *>(out) = ber->ber_options;
      return 0;
    case LBER_OPT_BER_DEBUG:
      *static_cast<int *>(out) = ber->ber_debug;
      return 0;
    // The three counts come from three pointers: with ber_ptr 3 and ber_end 10 bytes past ber_buf,
    // remaining is 7, total 10 and to-write 3.
    case LBER_OPT_BER_REMAINING_BYTES:
      *static_cast<ber_len_t *>(out) = static_cast<ber_len_t>(ber->ber_end - ber->ber_ptr);
      return 0;
    case LBER_OPT_BER_TOTAL_BYTES:
      *static_cast<ber_len_t *>(out) = static_cast<ber_len_t>(ber->ber_end - ber->ber_buf);
      return 0;
    case LBER_OPT_BER_BYTES_TO_WRITE:
      *static_cast<ber_len_t *>(out) = static_cast<ber_len_t>(ber->ber_ptr - ber->ber_buf);
      return 0;
    case LBER_OPT_BER_MEMCTX:
      *static_cast<void **>(out) = ber->ber_memctx;
      return 0;
    default:
      return refuse();
  }
}

int ber_set_option(BerElement *ber, int option, const void *value) {
  if (value == nullptr) return refuse();
  if (ber == nullptr) {
    switch (option) {
      case LBER_OPT_BER_DEBUG:
        // ber_int_sb_init copies this mask into each Sockbuf, so one already initialised keeps its
        // old mask.
        ber_int_options.store(*static_cast<const int *>(value));
        return 0;
      case LBER_OPT_LOG_PRINT_FN:
        // The value is the function pointer itself, not the address of one; as null was refused
        // above, this call cannot clear the hook.
        ber_pvt_log_print = reinterpret_cast<BER_LOG_PRINT_FN *>(const_cast<void *>(value));
        return 0;
      case LBER_OPT_MEMORY_FNS:
        if (ber_int_install_memory_fns(static_cast<const BerMemoryFunctions *>(value)) != 0) {
          return refuse();
        }
        return 0;
      case LBER_OPT_LOG_PRINT_FILE:
        ber_pvt_err_file.store(static_cast<FILE *>(const_cast<void *>(value)));
        return 0;
      case LBER_OPT_MEMORY_INUSE:
        return -1;
      case LBER_OPT_LOG_PROC:
        ber_int_log_proc.store(reinterpret_cast<BER_LOG_FN *>(const_cast<void *>(value)));
        return 0;
      default:
        return refuse();
    }
  }
  if (is_global_option(option)) return refuse();
  BER_ASSERT( LBER_VALID( ber ) );
  switch (option) {
    case LBER_OPT_BER_OPTIONS:
      // Only the low 16 bits survive: 0x10001 is stored as 1.
      ber->ber_options = static_cast<unsigned short>(*static_cast<const int *>(value));
      return 0;
    case LBER_OPT_BER_DEBUG:
      ber->ber_debug = *static_cast<const int *>(value);
      return 0;
    case LBER_OPT_BER_REMAINING_BYTES:
      // Measured from the current ber_ptr, so a later LBER_OPT_BER_BYTES_TO_WRITE, which moves
      // ber_ptr, changes the remaining count again.
      ber->ber_end = ber->ber_ptr + *static_cast<const ber_len_t *>(value);
      return 0;
    case LBER_OPT_BER_TOTAL_BYTES:
      ber->ber_end = ber->ber_buf + *static_cast<const ber_len_t *>(value);
      return 0;
    case LBER_OPT_BER_BYTES_TO_WRITE:
      ber->ber_ptr = ber->ber_buf + *static_cast<const ber_len_t *>(value);
      return 0;
    case LBER_OPT_BER_MEMCTX:
      // Here the value is the address of the context pointer, one level more than for the global
      // hooks.
      ber->ber_memctx = *static_cast<void *const *>(value);
      return 0;
    default:
      return refuse();
  }
}
