// What the glue's files share: the glue information of a superior and the selection of the
// glued database that holds a DN. Nothing outside core/ includes it.
#pragma once

#include "core/glue.h"
#include "core/overlay.h"

// One attached subordinate.
struct GlueNode {
  BackendDB *gn_be;
  berval gn_pdn;  // parent of its first normalized suffix (points into the suffix)
};

// The glue instance's bi_private. Nodes stand in attach order; lookups go from the last.
struct GlueInfo {
  int gi_nodes;
  berval gi_pdn;  // parent of the superior's first normalized suffix
  GlueNode *gi_n;
};

// The glue overlay's name.
extern const char glue_type_name[];

inline GlueInfo *glue_info_of(BackendType *on) { return static_cast<GlueInfo *>(on->bi_private); }

// The glue instance of a stack (the first instance named "glue"), or none.
OverlayInstance *glue_tool_inst(BackendType *bi);
// The glued database that holds the normalized DN: the subordinate whose suffix contains it,
// trying the nodes from the last, or else the superior be (a record whose be_info is the glue
// instance), whose be_info is then switched to the type below its stack.
BackendDB *glue_back_select(BackendDB *be, berval *dn);
// The glue's search slot.
int glue_op_search(Operation *op, Reply *rs);
// Puts the glue's offline-tool slots into the stack for each slot the type below it has.
void glue_tool_install(OverlayStack *os);
