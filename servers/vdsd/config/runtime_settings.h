// State of the server-wide run-time settings that the rest of the configuration reads back.
#pragma once

#include "vds/ber.h"

// One serverID value: a number, with the URL of the server that owns it or none.
struct ServerIdEntry {
  ServerIdEntry *si_next;
  berval si_url;  // empty for a bare number; the text lives right behind the record
  int si_num;     // 0 to 4095
};

// The serverID values in configuration order, and the one that names this server.
extern ServerIdEntry *server_id_list;
extern ServerIdEntry *server_id_self;

// Releases the log file, the salt format and the serverID list (at shutdown).
void config_runtime_destroy(void);
