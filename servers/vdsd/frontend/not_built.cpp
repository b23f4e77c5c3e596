// Stand-ins for parts that are not built yet (see not_built.h): they list nothing.
#include "frontend/not_built.h"

int exop_root_dse_info(Entry *) { return 0; }
