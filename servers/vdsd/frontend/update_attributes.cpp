// The operational attributes of updates: the CSN, the time stamp derived from it and the
// requester's name, added to a new entry or appended to a change list.
#include <cstring>
#include <ctime>

#include "core/backend.h"
#include "frontend/modify_checks.h"
#include "core/timestamp.h"
#include "core/backend_queries.h"
#include "core/pending_csn.h"
#include "send/send.h"
#include "core/controls.h"
#include "frontend/referral.h"
#include "frontend/root_dse.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// Stamps updates with their author and time. make_stamp settles the CSN, time stamp and requester
// names once, in an UpdateStamp on its caller's stack. vds_add_opattrs then fills in the
// attributes a new entry lacks, while vds_mods_opattrs appends replaces for those the change list
// does not set. Both leave the update alone on a database flagged VDS_DBFLAG_NOLASTMOD, and
// neither overrides a value the request brought.
constexpr std::size_t kCsnBuffer = 64;
constexpr std::size_t kTimestampBuffer = 22;
constexpr std::size_t kUuidBuffer = 40;
// The date and time of day at the start of a CSN: "YYYYmmddHHMMSS".
constexpr std::size_t kCsnSeconds = 14;

// When and by whom an update is made. The CSN and the names point into the operation or the
// request, or into the buffers here.
struct UpdateStamp {
  // The bervals below may point into these two arrays, so a copied stamp would still refer to the
  // original. Whatever keeps a value beyond the calling function needs its own copy, as
  // server_replace makes.
  char csnbuf[kCsnBuffer];
  char timebuf[kTimestampBuffer];
  berval csn{};
  berval timestamp{};
  berval name{};
  berval nname{};
};

char kEmptyName[] = "";

// The operation's CSN; else the one the request carries (queued with manage_csn); else a new
// one. The time stamp agrees with the CSN to the second.
void make_stamp(Operation *op, const berval *carried, int manage_csn, UpdateStamp *s) {
  if (!BER_BVISEMPTY(&op->o_csn)) {
    s->csn = op->o_csn;
  } else if (carried != nullptr && !BER_BVISEMPTY(carried)) {
    s->csn = *carried;
    if (manage_csn) vds_queue_csn(op, const_cast<berval *>(carried));
  } else {
    s->csn.bv_val = s->csnbuf;
    // The length goes in as the buffer's capacity and comes back as the length of the CSN written.
    s->csn.bv_len = sizeof s->csnbuf;
    vds_get_csn(op, &s->csn, manage_csn);
  }

  s->timestamp.bv_val = s->timebuf;
  // A CSN of 20240102030405.000006Z#000000#001#000000 passes both tests and gives 20240102030405Z,
  // 15 characters plus the terminator. An empty CSN, or one without '#', takes the clock instead.
  if (s->csn.bv_len > kCsnSeconds && std::memchr(s->csn.bv_val, '#', s->csn.bv_len) != nullptr) {
    std::memcpy(s->timebuf, s->csn.bv_val, kCsnSeconds);
    s->timebuf[kCsnSeconds] = 'Z';
    s->timebuf[kCsnSeconds + 1] = '\0';
    s->timestamp.bv_len = kCsnSeconds + 1;
  } else {
    std::time_t now = std::time(nullptr);
    s->timestamp.bv_len = sizeof s->timebuf;
    vds_timestamp(&now, &s->timestamp);
  }

  // An anonymous requester gets empty names rather than null ones, because server_replace asserts
  // that its value is not null.
  if (BER_BVISEMPTY(&op->o_authz.sai_ndn)) {
    s->name = {0, kEmptyName};
    s->nname = {0, kEmptyName};
  } else {
    s->name = op->o_authz.sai_dn;
    s->nname = op->o_authz.sai_ndn;
  }
}

// A replace of one value made by the server (heap records).
Modification *server_replace(AttributeDescription *ad, const berval &value, const berval *nvalue) {
  BER_ASSERT(!BER_BVISNULL(&value));
  auto *mod = static_cast<Modification *>(ch_calloc(1, sizeof(Modification)));
  mod->sml_desc = ad;
  mod->sml_op = LDAP_MOD_REPLACE;
  mod->sml_opts = VDS_MODOPT_SERVER;
  mod->sm_numvals = 1;
  // One value needs two slots: the zeroed second one ends the array.
  mod->sml_values = static_cast<BervalArray>(ch_calloc(2, sizeof(berval)));
  ber_dupbv(&mod->sml_values[0], &value);
  // Without a normalized value, sml_nvalues stays null from ch_calloc.
  if (nvalue != nullptr) {
    mod->sml_nvalues = static_cast<BervalArray>(ch_calloc(2, sizeof(berval)));
    ber_dupbv(&mod->sml_nvalues[0], nvalue);
  }
  return mod;
}

// Tells whether a change supplies values. A delete does not count, so a list that only deletes
// modifiersName still gets the server's replace appended after it.
bool sets_values(short op) {
  return op == LDAP_MOD_ADD || op == LDAP_MOD_REPLACE || op == VDS_MOD_SOFTADD ||
         op == VDS_MOD_ADD_IF_NOT_PRESENT;
}

}  // namespace

int vds_add_opattrs(Operation *op, const char **, char *, std::size_t, int manage_csn) {
  if ((op->o_bd->be_flags & VDS_DBFLAG_NOLASTMOD) != 0) return LDAP_SUCCESS;
  Entry *e = op->ora_entry;
  void *memctx = op->o_hdr->oh_tmp_memctx;
  const InternalSchema &s = vds_schema;

  // Looked up before stamping because a CSN already in the entry must feed the time stamps too.
  // The carried pointer refers to the entry's own value.
  Attribute *csn_attr = attr_find(e->e_attrs, s.si_ad_entryCSN);
  const berval *carried = csn_attr != nullptr && csn_attr->a_numvals > 0 ? &csn_attr->a_vals[0]
                                                                        : nullptr;
  UpdateStamp stamp;
  make_stamp(op, carried, manage_csn, &stamp);

  if (attr_find(e->e_attrs, s.si_ad_entryUUID) == nullptr) {
    char uuid[kUuidBuffer];
    berval value{lutil_uuidstr(uuid, sizeof uuid), uuid};
    attr_merge_normalize_one(e, s.si_ad_entryUUID, &value, memctx);
  }
  if (attr_find(e->e_attrs, s.si_ad_creatorsName) == nullptr)
    attr_merge_one(e, s.si_ad_creatorsName, &stamp.name, &stamp.nname);
  if (attr_find(e->e_attrs, s.si_ad_createTimestamp) == nullptr)
    attr_merge_normalize_one(e, s.si_ad_createTimestamp, &stamp.timestamp, memctx);
  if (csn_attr == nullptr) attr_merge_normalize_one(e, s.si_ad_entryCSN, &stamp.csn, memctx);
  if (attr_find(e->e_attrs, s.si_ad_modifiersName) == nullptr)
    attr_merge_one(e, s.si_ad_modifiersName, &stamp.name, &stamp.nname);
  if (attr_find(e->e_attrs, s.si_ad_modifyTimestamp) == nullptr)
    attr_merge_normalize_one(e, s.si_ad_modifyTimestamp, &stamp.timestamp, memctx);
  return LDAP_SUCCESS;
}

void vds_mods_opattrs(Operation *op, Modification **modlist, int manage_csn) {
  if ((op->o_bd->be_flags & VDS_DBFLAG_NOLASTMOD) != 0 || op->orr_skip_opattrs) return;
  const InternalSchema &s = vds_schema;
  bool has_csn = false, has_name = false, has_time = false;
  const berval *carried = nullptr;
  // tail addresses the link to fill rather than the last record, so an empty list needs no special
  // case: the first append then writes *modlist itself.
  Modification **tail = modlist;
  for (; *tail != nullptr; tail = &(*tail)->sml_link) {
    Modification *m = *tail;
    if (!sets_values(m->sml_op)) continue;
    if (m->sml_desc == s.si_ad_entryCSN) {
      has_csn = true;
      // With several entryCSN changes in the list, the last one decides what is carried.
      carried = m->sml_values != nullptr && !BER_BVISNULL(&m->sml_values[0]) ? &m->sml_values[0]
                                                                              : nullptr;
    } else if (m->sml_desc == s.si_ad_modifiersName) {
      has_name = true;
    } else if (m->sml_desc == s.si_ad_modifyTimestamp) {
      has_time = true;
    }
  }

  UpdateStamp stamp;
  make_stamp(op, carried, manage_csn, &stamp);
  if (!has_csn) {
    *tail = server_replace(s.si_ad_entryCSN, stamp.csn, nullptr);
    // Moves to the new record's link; otherwise the next append would overwrite this one.
    tail = &(*tail)->sml_link;
  }
  if (!has_name) {
    *tail = server_replace(s.si_ad_modifiersName, stamp.name, &stamp.nname);
    tail = &(*tail)->sml_link;
  }
  if (!has_time) *tail = server_replace(s.si_ad_modifyTimestamp, stamp.timestamp, nullptr);
}
