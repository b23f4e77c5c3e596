// The table of the server's own request controls and their registration at start-up.
#include "frontend/control_parse.h"

namespace {

// The null at the end closes the list, since a row carries only the array's address and no count.
// A new entry must go before it.
constexpr const char *kProxyExops[] = {"1.3.6.1.4.1.4203.1.11.1", "1.3.6.1.4.1.4203.1.11.3",
                                       "1.3.6.1.4.1.1466.101.119.1", nullptr};
constexpr const char *kManageDSAitExops[] = {"1.3.6.1.4.1.1466.101.119.1", nullptr};

// One row ties a control's OID to its parse function and to the field of vds_cids that receives
// its id.
struct BuiltinControl {
  const char *oid;
  std::uint64_t mask;
  // Null for a control without a list of extended operations, otherwise an array closed by a null
  // pointer.
  const char *const *extendedops;
  ControlParseFunc *parse;
  // A pointer to member, so a row names the field alone; vds_control_init's caller object vds_cids
  // is joined to it only at registration.
  int ControlIds::*cid;
};

// Registered in this order, so a row's id is its position from 1.
const BuiltinControl kBuiltinControls[] = {
    {"1.3.6.1.1.12", 0x30fa, nullptr, parseAssert, &ControlIds::sc_assert},
    {"1.3.6.1.1.13.1", 0x2070, nullptr, parsePreRead, &ControlIds::sc_preRead},
    {"1.3.6.1.1.13.2", 0x2062, nullptr, parsePostRead, &ControlIds::sc_postRead},
    {"1.2.826.0.1.3344810.2.3", 0x801080, nullptr, parseValuesReturnFilter,
     &ControlIds::sc_valuesReturnFilter},
    {"1.2.840.113556.1.4.319", 0x1080, nullptr, parsePagedResults,
     &ControlIds::sc_pagedResults},
    {"1.2.840.113556.1.4.1339", 0x80801080, nullptr, parseDomainScope,
     &ControlIds::sc_domainScope},
    {"1.3.6.1.4.1.4203.666.5.15", 0x80801088, nullptr, parseDontUseCopy,
     &ControlIds::sc_dontUseCopy},
    {"1.2.840.113556.1.4.1413", 0x80002020, nullptr, parsePermissiveModify,
     &ControlIds::sc_permissiveModify},
    {"1.2.840.113556.1.4.805", 0x80002010, nullptr, parseTreeDelete, &ControlIds::sc_treeDelete},
    {"1.2.840.113556.1.4.1340", 0x80801080, nullptr, parseSearchOptions,
     &ControlIds::sc_searchOptions},
    {"1.3.6.1.4.1.4203.1.10.1", 0x1080, nullptr, parseSubentries, &ControlIds::sc_subentries},
    {"1.3.6.1.4.1.4203.666.5.2", 0x800030fa, nullptr, parseNoOp, &ControlIds::sc_noOp},
    {"1.3.6.1.4.1.4203.666.5.12", 0x80802072, nullptr, parseRelax, &ControlIds::sc_relax},
    {"2.16.840.1.113730.3.4.2", 0x30fa, kManageDSAitExops, parseManageDSAit,
     &ControlIds::sc_manageDSAit},
    {"2.16.840.1.113730.3.4.18", 0x8030fa, kProxyExops, parseProxyAuthz,
     &ControlIds::sc_proxyAuthz},
    {"1.3.6.1.4.1.21008.108.63.1", 0x808030fe, kProxyExops, parseSessionTracking,
     &ControlIds::sc_sessionTracking},
};

}  // namespace

// Must run before a request control is parsed, because the parse functions index the operation's
// state and slot arrays with the ids filled in here. The first failure ends the loop and its code
// is returned; nothing here takes back the rows already registered.
int vds_controls_init(void) {
  for (const BuiltinControl &row : kBuiltinControls) {
    // For the first row the last argument is the address of vds_cids.sc_assert, the field
    // parseAssert reads.
    const int rc = register_supported_control2(row.oid, row.mask, row.extendedops, row.parse, 0,
                                               &(vds_cids.*row.cid));
    if (rc != 0) return rc;
  }
  return 0;
}
