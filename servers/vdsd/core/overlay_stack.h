// What core's overlay files share among themselves: the stack record's name and slots.
// Nothing outside core/ includes it.
#pragma once

#include "core/overlay.h"

// The name of every stack record; a type is a stack when its bi_type is this very text.
extern const char overlay_stack_type[];

// Names the stack and puts the walkers into its slots.
void overlay_stack_install(OverlayStack *os);
// The stack's bi_db_config: the directive goes to the type below, then to the instances.
int over_db_config(BackendDB *be, const char *fname, int lineno, int argc, char **argv);

// The stack of a database whose type record is its stack.
inline OverlayStack *overlay_stack_of(BackendDB *be) {
  return static_cast<OverlayStack *>(be->be_info->bi_private);
}
