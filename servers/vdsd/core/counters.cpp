// The global statistics block.
#include "core/counters.h"

StatCounters vds_counters = {nullptr, PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, 0, 0, {}, {}};
