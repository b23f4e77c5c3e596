// The global statistics block and the calling thread's own one.
#include "core/counters.h"

StatCounters vds_counters = {nullptr, PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, 0, 0, {}, {}};

constinit thread_local const StatCounters *vds_own_counters = nullptr;
