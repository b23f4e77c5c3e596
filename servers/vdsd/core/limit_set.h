// The search limits of a database or of a limits rule. The limits functions (parsing, the
// choice of a rule, the check of a search) belong to the request handlers; the record lives
// here because every database holds one by value.
//
// Part of core/. Includes nothing; any part of the server may include it.
#pragma once

// Eight limits; -1 always means unlimited.
struct LimitSet {
  int ls_time_soft;         // seconds granted when the client asks for no time limit
  int ls_time_hard;         // most seconds a client may ask for; 0: the soft limit
  int ls_size_soft;         // entries granted when the client asks for no size limit
  int ls_size_hard;         // most entries a client may ask for; 0: the soft limit
  int ls_size_unchecked;    // most candidates a database examines; 0: no searches
  int ls_paged_size;        // largest page size a client may ask for; 0: no bound
  int ls_paged_noestimate;  // 1: paged responses carry no size estimate
  int ls_paged_total;       // most entries over all pages; 0: the size limit; -2: no paging
};
