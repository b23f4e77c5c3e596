// Support utilities shared by the server and the clients.
#pragma once

// ---- Platform layer ------------------------------------------------------------------------
// Calls the system's programs expect that Linux lacks or spells differently.

// Gives up the processor to another runnable thread; always returns 0.
int thr_yield(void);
