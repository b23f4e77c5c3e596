// The offline tools' entries: the program runs one when started under its name or with -T,
// and ends with the status it returns.
//
// Part of tools/.
#pragma once

int vdsadd(int argc, char **argv);
int vdscat(int argc, char **argv);
int vdsdn(int argc, char **argv);
int vdsindex(int argc, char **argv);
int vdspasswd(int argc, char **argv);
int vdsschema(int argc, char **argv);
int vdstest(int argc, char **argv);
int vdsauth(int argc, char **argv);
int vdsacl(int argc, char **argv);

// vdstest's check that the file (of the kind "pid" or "args") could be written: 0 or -1.
int test_file(const char *fname, const char *ftype);
