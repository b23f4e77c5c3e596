// The table of built-in overlays, which the core initialises at start-up (overlay_init) through
// vds_oinfo.
#include "core/overlay.h"
#include "overlays/syncprov/syncprov.h"

namespace {

// Built-in overlays join this table as they are built; the empty name ends it.
const OverlayTableRow builtin_overlays[] = {
    {"syncprov", syncprov_initialize},
    {nullptr, nullptr},
};

[[maybe_unused]] const bool filled = [] {
  vds_oinfo = builtin_overlays;
  return true;
}();

}  // namespace
