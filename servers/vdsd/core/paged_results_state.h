// The paged-results state kept per connection and per paged search. The control that fills
// it belongs to the request handlers; the record lives here because every connection holds
// one by value.
//
// Part of core/. Includes the data model's entry header for the ID type; any part of the
// server may include it.
#pragma once

#include "model/entry.h"
#include "vds/ber.h"

struct BackendDB;

struct PagedResultsState {
  BackendDB *ps_be;     // the database whose search produced the cookie
  int ps_size;          // page size the client asked for
  int ps_count;         // entries returned by the earlier pages of the same search
  ID ps_cookie;         // ID of the last entry returned; NOID when no paged search is pending
  berval ps_cookieval;  // the cookie as received (a view into the control value)
};
