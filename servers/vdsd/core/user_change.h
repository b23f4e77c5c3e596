// The change to the user and group the server runs as, made once at start-up after the
// listeners are open and the root directory is changed. Includes nothing of the server.
#pragma once

// Drops to the user and group (names, or numeric ids when the text begins with a digit); either
// may be NULL. Both are heap texts (ch_malloc) that this function frees. When only a user is
// given, its primary group is taken too. It returns only on success: every failure is logged
// and ends the process with status 1.
void vds_init_user(char *user, char *group);
