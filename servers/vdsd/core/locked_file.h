// Files opened under an exclusive lock on a companion lock file beside them, for modules that
// must not read or write a file while another process does; and the open that every file of
// this kind goes through, which never follows a symbolic link at the last component of the path.
// Includes nothing of the server but base/log.h.
#pragma once

#include <cstdio>

// Opens path + ".lock" for writing, waits for an exclusive lock on it, then opens the path with
// the fopen mode. Returns the stream, with the lock file's stream stored in *lock_file; NULL
// (and *lock_file NULL) after logging when either cannot be opened, the lock released.
FILE *lock_fopen(const char *path, const char *mode, FILE **lock_file);
// Closes the stream, then unlocks and closes the lock file; the result of closing the stream.
int lock_fclose(FILE *stream, FILE *lock_file);

// fopen of the path with the mode ("r", "w" or "a", with "+", "b", "x" or "e" after it), except
// that a symbolic link at the path is refused (errno ELOOP); NULL with errno on failure, EINVAL
// for a mode it does not know. New files get 0666 narrowed by the file-creation mask.
FILE *fopen_nofollow(const char *path, const char *mode);
