// The access a database asks for before it adds, deletes or renames an entry for a client:
// access to the children of the parent (of the new parent too for a move) and to the entry
// itself. Every type of database that keeps its own entries asks the same checks, each at the
// place of its operation that its own rules give.
//
// Each check gives 0, or LDAP_INSUFFICIENT_ACCESS with *text set to the answer's text (NULL for
// none); *text is left alone when access is granted. A parent given as NULL is the root
// pseudo-entry, which stands for the parent of an entry at the top of a database. The root DN
// passes every check.
//
// Part of access/. Includes only declarations; the checks ask access_allowed_mask.
#pragma once

struct Entry;
struct Operation;

// An add below the parent: add access to its children.
int vds_add_parent_access(Operation *op, Entry *parent, const char **text);
// The new entry: add access to the entry, then write access to the attributes the request gives
// it (the change list orr_modlist, asked where the database checks the content of adds).
int vds_add_entry_access(Operation *op, Entry *e, const char **text);

// A delete below the parent: delete access to its children. For an entry at the top of the
// database only the root DN passes unasked; anybody else is refused, unless the database's
// suffix is the empty DN or the delete comes from replication, when the root pseudo-entry's
// children decide.
int vds_delete_parent_access(Operation *op, Entry *parent, const char **text);
// The entry deleted: delete access to it.
int vds_delete_entry_access(Operation *op, Entry *e, const char **text);

// A modify DN below the parent: delete access to its children when the request names a new
// superior (oq_modrdn.rs_newsup; the entry may leave), write access otherwise.
int vds_modrdn_parent_access(Operation *op, Entry *parent, const char **text);
// The entry renamed: write access to it.
int vds_modrdn_entry_access(Operation *op, Entry *e, const char **text);
// A move below the new superior: add access to its children. A move to the root (NULL) is
// asked only where the database's suffix is the empty DN or its update DN moves the entry;
// anywhere else the new name lies outside the database, which the frontend refuses.
int vds_modrdn_superior_access(Operation *op, Entry *superior, const char **text);
