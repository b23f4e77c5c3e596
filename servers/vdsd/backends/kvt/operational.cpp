// The computed hasSubordinates attribute of the entries a kvt database returns, and its
// extended-operation slot, which serves none.
#include <cstring>

#include "backends/kvt/kvt_store.h"
#include "backends/kvt/kvt_update.h"
#include "base/log.h"
#include "core/operational_attrs.h"
#include "model/attribute_name.h"
#include "schema/internal_schema.h"
#include "send/send.h"
#include "vds/ldap.h"

namespace {

// The extended operations the database serves itself: none.
struct ExtendedRow {
  berval oid;
  OperationSlot *handler;
};
// The row with a null handler ends the loop in kvt_extended; rows for real operations would have
// to stand before it.
constexpr ExtendedRow kExtended[] = {{{0, nullptr}, nullptr}};

constexpr char kNotSupported[] = "not supported within naming context";

}  // namespace

// *hasSubordinates is written only when the result is LDAP_SUCCESS. If the read transaction cannot
// begin, the function leaves without end_read; every later path passes through it.
int store_has_subordinates(Operation *op, Entry *e, int *hasSubordinates, OpStore &store) {
  if (store.begin_read(op) != 0) return LDAP_OTHER;
  int result = LDAP_SUCCESS;
  // A lock conflict is answered by testing again.
  const int rc = repeat_read(op, store, [&] { return store.children(op, e); });
  // Not found is a normal answer here: a leaf yields LDAP_COMPARE_FALSE, 5, and an entry with
  // children LDAP_COMPARE_TRUE, 6.
  if (store.not_found(rc)) {
    *hasSubordinates = LDAP_COMPARE_FALSE;
  } else if (rc == 0) {
    *hasSubordinates = LDAP_COMPARE_TRUE;
  } else {
    vds_log(VDS_LOG_ARGS, "<=- %s_hasSubordinates: has_children failed: %s (%d)\n",
            store.name(), store.error_text(rc), rc);
    result = LDAP_OTHER;
  }
  store.end_read(op);
  return result;
}

int kvt_hasSubordinates(Operation *op, Entry *e, int *hasSubordinates) {
  KvtStore store(op);
  return store_has_subordinates(op, e, hasSubordinates, store);
}

int store_operational(Operation *op, Reply *rs,
                      int (*has_subordinates)(Operation *, Entry *, int *)) {
  AttributeDescription *hs = vds_schema.si_ad_hasSubordinates;
  // One walk serves two ends: it stops at an attribute already present, and otherwise leaves tail
  // at the last null link, where the new one is hung.
  Attribute **tail = &rs->sr_operational_attrs;
  for (; *tail != nullptr; tail = &(*tail)->a_link)
    if ((*tail)->a_desc == hs) return LDAP_SUCCESS;
  if (attr_find(rs->sr_entry->e_attrs, hs) != nullptr) return LDAP_SUCCESS;
  if (!vds_operational_asked(rs, hs))
    return LDAP_SUCCESS;
  int answer = 0;
  // A failed test just leaves the attribute out; the function still returns success, so the entry
  // can be answered without it.
  if (has_subordinates(op, rs->sr_entry, &answer) == LDAP_SUCCESS)
    *tail = vds_operational_hasSubordinate(answer == LDAP_COMPARE_TRUE);
  return LDAP_SUCCESS;
}

int kvt_operational(Operation *op, Reply *rs) {
  return store_operational(op, rs, kvt_hasSubordinates);
}

int kvt_extended(Operation *op, Reply *rs) {
  // The table holds only its end row, so the body does not run and each request is refused below.
  // Lengths are compared first, so memcmp stays within both OIDs.
  for (const ExtendedRow *row = kExtended; row->handler != nullptr; ++row)
    if (row->oid.bv_len == op->ore_reqoid.bv_len &&
        std::memcmp(row->oid.bv_val, op->ore_reqoid.bv_val, row->oid.bv_len) == 0)
      return row->handler(op, rs);
  rs->sr_text = kNotSupported;
  rs->sr_err = LDAP_UNWILLING_TO_PERFORM;
  return LDAP_UNWILLING_TO_PERFORM;
}
