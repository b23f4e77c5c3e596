// Platform calls that Linux provides under other names.
#include "vds/util.h"

#include <sched.h>

int thr_yield(void) {
  sched_yield();
  return 0;
}
