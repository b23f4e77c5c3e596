// The registry of request controls: registration, look-up by OID, the global-control test and
// the listings for the root DSE and for modules.
#include <cstring>

#include "base/log.h"
#include "core/controls.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "schema/internal_schema.h"

// Keeps registrations in a linked list, newest first, and mirrors their OIDs in
// vds_known_controls, indexed by id. A list node owns its OID string and the table borrows the
// pointer, so both must change together. Registration assigns ids from next_cid; the look-ups and
// listings then walk the list, comparing OIDs exactly. Destruction clears list, table and ids
// together, which lets registration start afresh.
ControlIds vds_cids;
char *vds_known_controls[VDS_MAX_CIDS + 1];

// The OIDs of the read-entry controls, which the senders and the backends also compare.
const struct berval vds_pre_read_bv = {sizeof "1.3.6.1.1.13.1" - 1,
                                       const_cast<char *>("1.3.6.1.1.13.1")};
const struct berval vds_post_read_bv = {sizeof "1.3.6.1.1.13.2" - 1,
                                        const_cast<char *>("1.3.6.1.1.13.2")};

namespace {

// Registrations, most recent first, and the id the next one gets. Filled at start-up before
// worker threads run requests; read without a lock afterwards.
ControlRegistration *controls_list = nullptr;
// Starts at 1 because 0 in vds_cids means not registered.
int next_cid = 1;

constexpr int kReplaceFlag = 1;

// Builds a null-terminated list into an owned array; a missing or an empty list both give NULL.
BervalArray copy_extendedops(const char *const *extendedops) {
  if (extendedops == nullptr) return nullptr;
  BervalArray copies = nullptr;
  for (; *extendedops != nullptr; ++extendedops) {
    berval copy;
    // The 1 asks for a private copy of the string, which ber_bvarray_free later releases.
    ber_str2bv(*extendedops, 0, 1, &copy);
    ber_bvarray_add(&copies, &copy);
  }
  return copies;
}

}  // namespace

int register_supported_control2(const char *oid, std::uint64_t mask, const char *const *extendedops,
                                ControlParseFunc *parse, unsigned flags, int *cid) {
  // The last id handed out is VDS_MAX_CIDS - 1, so the table entry after it stays available for
  // the terminator.
  if (next_cid == VDS_MAX_CIDS) {
    vds_log(VDS_LOG_ANY,
            "Too many controls registered. Recompile vdsd with VDS_MAX_CIDS defined > %d\n",
            VDS_MAX_CIDS);
    return LDAP_OTHER;
  }
  if (oid == nullptr) return LDAP_PARAM_ERROR;

  ControlRegistration *sc = nullptr;
  for (int i = 0; vds_known_controls[i] != nullptr; ++i) {
    if (std::strcmp(vds_known_controls[i], oid) != 0) continue;
    // The whole flags word is compared, so kReplaceFlag combined with another bit is still refused
    // as a duplicate.
    if (flags != kReplaceFlag) {
      vds_log(VDS_LOG_ANY, "Control %s already registered.\n", oid);
      return LDAP_PARAM_ERROR;
    }
    vds_log(VDS_LOG_TRACE, "Control %s already registered; replacing.\n", oid);
    sc = find_ctrl(oid);
    break;
  }

  // Copied once the refusals are past, so no error return has to free it.
  BervalArray ops = copy_extendedops(extendedops);
  if (sc == nullptr) {
    sc = static_cast<ControlRegistration *>(ch_calloc(1, sizeof *sc));
    sc->sc_oid = ch_strdup(oid);
    sc->sc_cid = next_cid;
    // The first control gets id 1 and goes to position 0, with the terminator moving to position
    // 1.
    vds_known_controls[next_cid - 1] = sc->sc_oid;
    vds_known_controls[next_cid] = nullptr;
    ++next_cid;
    sc->sc_next = controls_list;
    controls_list = sc;
  } else {
    // A replacement keeps the OID, id and list position, so ids callers stored earlier stay valid;
    // just the old operations array is released before the new one goes in.
    ber_bvarray_free(sc->sc_extendedops);
  }
  sc->sc_extendedops = ops;
  sc->sc_mask = mask;
  sc->sc_parse = parse;
  if (cid != nullptr) *cid = sc->sc_cid;
  return LDAP_SUCCESS;
}

void controls_destroy(void) {
  while (controls_list != nullptr) {
    ControlRegistration *sc = controls_list;
    controls_list = sc->sc_next;
    ch_free(sc->sc_oid);
    ber_bvarray_free(sc->sc_extendedops);
    ch_free(sc);
  }
  // The table's pointers refer to strings freed in the loop above, so they must be cleared too.
  std::memset(vds_known_controls, 0, sizeof vds_known_controls);
  vds_cids = ControlIds{};
  next_cid = 1;
}

ControlRegistration *find_ctrl(const char *oid) {
  for (ControlRegistration *sc = controls_list; sc != nullptr; sc = sc->sc_next)
    if (std::strcmp(sc->sc_oid, oid) == 0) return sc;
  return nullptr;
}

int vds_find_control_id(const char *oid, int *cid) {
  ControlRegistration *sc = find_ctrl(oid);
  if (sc == nullptr) return LDAP_CONTROL_NOT_FOUND;
  // On a failed look-up *cid is left untouched.
  if (cid != nullptr) *cid = sc->sc_cid;
  return LDAP_SUCCESS;
}

int vds_global_control(Operation *op, const char *oid, int *cid) {
  ControlRegistration *sc = find_ctrl(oid);
  if (sc == nullptr) {
    vds_log(VDS_LOG_ANY, "vds_global_control: unrecognized control: %s\n", oid);
    return LDAP_CONTROL_NOT_FOUND;
  }
  // Set before the mask is tested, so the caller gets the id with LDAP_COMPARE_FALSE as well.
  if (cid != nullptr) *cid = sc->sc_cid;
  if ((sc->sc_mask & VDS_USE_GLOBAL) != 0) return LDAP_COMPARE_TRUE;
  if ((sc->sc_mask & VDS_USE_GLOBAL_SEARCH) != 0 && op->o_tag == LDAP_REQ_SEARCH)
    return LDAP_COMPARE_TRUE;
  return LDAP_COMPARE_FALSE;
}

void vds_free_ctrls(Operation *op, LDAPControl **ctrls) {
  if (ctrls == nullptr) return;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  for (LDAPControl **c = ctrls; *c != nullptr; ++c) vds_sl_free(*c, memctx);
  vds_sl_free(ctrls, memctx);
}

int controls_root_dse_info(Entry *e) {
  for (ControlRegistration *sc = controls_list; sc != nullptr; sc = sc->sc_next) {
    if ((sc->sc_mask & VDS_USE_HIDE) != 0) continue;
    berval oid;
    ber_str2bv(sc->sc_oid, 0, 0, &oid);
    // A failure stops the walk and leaves the OIDs merged so far in the entry.
    if (attr_merge_one(e, vds_schema.si_ad_supportedControl, &oid, nullptr) != 0) return -1;
  }
  return 0;
}

// Counts the list, then fills arrays of that size; the outputs stay NULL unless the whole copy
// succeeds.
int get_supported_controls(char ***ctrloidsp, std::uint64_t **ctrlmasks) {
  *ctrloidsp = nullptr;
  *ctrlmasks = nullptr;
  std::size_t n = 0;
  for (ControlRegistration *sc = controls_list; sc != nullptr; sc = sc->sc_next) ++n;
  if (n == 0) return LDAP_SUCCESS;

  // The extra zeroed element supplies the end marker of both arrays.
  auto *oids = static_cast<char **>(ber_memcalloc(n + 1, sizeof(char *)));
  auto *masks = static_cast<std::uint64_t *>(ber_memcalloc(n + 1, sizeof(std::uint64_t)));
  if (oids == nullptr || masks == nullptr) {
    ber_memfree(oids);
    ber_memfree(masks);
    return LDAP_NO_MEMORY;
  }
  std::size_t i = 0;
  for (ControlRegistration *sc = controls_list; sc != nullptr; sc = sc->sc_next, ++i) {
    oids[i] = ber_strdup(sc->sc_oid);
    if (oids[i] == nullptr) {
      // The zeroed tail ends the partly filled array: if the copy at index 2 fails, strings 0 and
      // 1 are freed along with the array.
      ber_memvfree(reinterpret_cast<void **>(oids));
      ber_memfree(masks);
      return LDAP_NO_MEMORY;
    }
    masks[i] = sc->sc_mask;
  }
  *ctrloidsp = oids;
  *ctrlmasks = masks;
  return LDAP_SUCCESS;
}
