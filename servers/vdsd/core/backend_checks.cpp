// The questions asked of a database before and while it serves a request: suffix, root and
// update DN tests, the root-DN simple bind, the control check, the restrictions, requirements
// and security minimums with their texts, the referral check, entry fetch and release, and the
// events passed to every database.
#include "core/backend_checks.h"

#include <cstring>

#include "base/log.h"
#include "base/request_settings.h"
#include "core/controls.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "vds/ldap.h"
#include "vds/util.h"

namespace {

// Accepted connections are numbered from this value on; lower numbers are internal ones.
constexpr unsigned long kFirstAcceptedConnId = 1000;

// Compares bytes only, so both DNs must already be normalized; a difference in case or spacing
// makes them unequal.
bool same_dn(const berval *a, const berval *b) {
  return a->bv_len == b->bv_len && std::memcmp(a->bv_val, b->bv_val, a->bv_len) == 0;
}

// Two non-empty DNs that are equal.
bool is_dn(const berval *configured, const berval *ndn) {
  // The empty tests come first because two empty DNs would compare equal: an anonymous requester
  // would otherwise match a database that has no root DN or update DN set.
  return !BER_BVISEMPTY(ndn) && !BER_BVISEMPTY(configured) && same_dn(configured, ndn);
}

// What a request is, for the restrictions and the security checks.
struct RequestClass {
  std::uint64_t op_bit;    // restriction bit of the operation
  std::uint64_t exop_bit;  // restriction bit of a known extended operation, or 0
  // Turns on the update minimums and the anonymous-update refusal, and makes the read-only
  // restriction apply.
  bool update;
  bool connection_state;  // bind, StartTLS and unbind skip the requirements
  bool starttls;          // StartTLS skips the security checks
};

// The extended operations the restrictions know by name.
struct KnownExop {
  const char *oid;
  RequestClass kind;
};
// Each entry carries two restriction bits, the general one for extended operations and its own,
// and either can block it. Password modify is the one entry marked as an update, so a read-only
// database refuses it while Who am I? and Cancel pass that test.
constexpr KnownExop kKnownExops[] = {
    {"1.3.6.1.4.1.1466.20037",
     {VDS_RESTRICT_OP_EXTENDED, VDS_RESTRICT_EXOP_START_TLS, false, true, true}},
    {"1.3.6.1.4.1.4203.1.11.3",
     {VDS_RESTRICT_OP_EXTENDED, VDS_RESTRICT_EXOP_WHOAMI, false, false, false}},
    {"1.3.6.1.1.8", {VDS_RESTRICT_OP_EXTENDED, VDS_RESTRICT_EXOP_CANCEL, false, false, false}},
    {"1.3.6.1.4.1.4203.1.11.1",
     {VDS_RESTRICT_OP_EXTENDED, VDS_RESTRICT_EXOP_MODIFY_PASSWD, true, false, false}},
};
// An extended operation without OID or with another one counts as an update.
constexpr RequestClass kOtherExop = {VDS_RESTRICT_OP_MODIFY, 0, true, false, false};

// The requests other than extended ones.
struct RequestKind {
  ber_tag_t tag;
  RequestClass kind;
};
// Unbind has no restriction bit and is no update, so no restriction mask can refuse it.
constexpr RequestKind kRequests[] = {
    {LDAP_REQ_ADD, {VDS_RESTRICT_OP_ADD, 0, true, false, false}},
    {LDAP_REQ_BIND, {VDS_RESTRICT_OP_BIND, 0, false, true, false}},
    {LDAP_REQ_COMPARE, {VDS_RESTRICT_OP_COMPARE, 0, false, false, false}},
    {LDAP_REQ_DELETE, {VDS_RESTRICT_OP_DELETE, 0, true, false, false}},
    {LDAP_REQ_MODIFY, {VDS_RESTRICT_OP_MODIFY, 0, true, false, false}},
    {LDAP_REQ_MODDN, {VDS_RESTRICT_OP_RENAME, 0, true, false, false}},
    {LDAP_REQ_SEARCH, {VDS_RESTRICT_OP_SEARCH, 0, false, false, false}},
    {LDAP_REQ_UNBIND, {0, 0, false, true, false}},
};

// False for a tag that is not a request.
bool classify(ber_tag_t tag, const berval *opdata, RequestClass *rc) {
  // The extended tag is settled here and is absent from kRequests. The cautious class is stored
  // first and replaced only on an OID match, so a request with an unknown OID is blocked wherever
  // modify or all updates are blocked.
  if (tag == LDAP_REQ_EXTENDED) {
    *rc = kOtherExop;
    if (opdata == nullptr || opdata->bv_val == nullptr) return true;
    for (const KnownExop &exop : kKnownExops) {
      // The lengths must agree before the bytes are compared. A longer OID that merely begins with
      // a known one, such as 1.3.6.1.1.80 against 1.3.6.1.1.8, therefore does not match.
      if (opdata->bv_len == std::strlen(exop.oid) &&
          std::memcmp(opdata->bv_val, exop.oid, opdata->bv_len) == 0) {
        *rc = exop.kind;
        break;
      }
    }
    return true;
  }
  for (const RequestKind &request : kRequests) {
    if (request.tag == tag) {
      *rc = request.kind;
      return true;
    }
  }
  // Here *rc has not been written, so the caller must not read it after a false result.
  return false;
}

// Fills the reply and hands the code back, so that a check can end in one return statement. It
// sends nothing; that is left to the caller.
int refuse(Reply *rs, int code, const char *text) {
  rs->sr_err = code;
  rs->sr_text = text;
  return code;
}

// The text of a strength below its minimum: the first when the operation has some strength of
// that kind, the second when it has none.
const char *pick(std::uint32_t have, const char *stronger, const char *none) {
  // With a minimum of 128, a strength of 56 gives the "stronger ..." text and a strength of 0 the
  // plain one.
  return have != 0 ? stronger : none;
}

}  // namespace

int be_issuffix(BackendDB *be, const berval *ndn) {
  if (be->be_nsuffix == nullptr) return 0;
  // The suffix array ends at an element whose bv_val is null, not at an empty one. An empty suffix
  // has length 0 but a non-null value, and it equals the empty DN.
  for (berval *s = be->be_nsuffix; s->bv_val != nullptr; ++s)
    if (same_dn(s, ndn)) return 1;
  return 0;
}

int be_issubordinate(BackendDB *be, const berval *ndn) {
  if (be->be_nsuffix == nullptr) return 0;
  for (berval *s = be->be_nsuffix; s->bv_val != nullptr; ++s)
    if (dnIsSuffix(ndn, s)) return 1;
  return 0;
}

int be_isroot_dn(BackendDB *be, const berval *ndn) { return is_dn(&be->be_rootndn, ndn) ? 1 : 0; }

int be_isupdate_dn(BackendDB *be, const berval *ndn) {
  return is_dn(&be->be_update_ndn, ndn) ? 1 : 0;
}

berval *be_root_dn(BackendDB *be) { return &be->be_rootdn; }

int be_isroot(Operation *op) { return be_isroot_dn(op->o_bd, &op->o_authz.sai_ndn); }

// The null reply makes be_rootdn_bind a pure test: nothing is logged, sent or copied.
// RESULT_CONTINUE, meaning another DN or no root password, also counts as 0. The operation must be
// a simple bind.
int be_isroot_pw(Operation *op) { return be_rootdn_bind(op, nullptr) == LDAP_SUCCESS ? 1 : 0; }

int be_gulp_update(Operation *op) {
  return (op->o_bd->be_flags & VDS_DBFLAG_UPDATEDN_SHADOW) != 0 &&
                 be_isupdate_dn(op->o_bd, &op->o_authz.sai_ndn)
             ? 1
             : 0;
}

int be_shadow_update(Operation *op) {
  BackendDB *be = op->o_bd;
  // A consumer's own connection is recognized by its number alone: 999 is internal, 1000 is an
  // accepted client. The requester's DN plays no part in this case, unlike in the next one.
  if ((be->be_flags & VDS_DBFLAG_SYNC_SHADOW) != 0 && op->o_hdr->oh_conn_id < kFirstAcceptedConnId)
    return 1;
  if ((be->be_flags & VDS_DBFLAG_SHADOW) != 0 && be_isupdate_dn(be, &op->o_authz.sai_ndn)) return 1;
  return 0;
}

int be_rootdn_bind(Operation *op, Reply *rs) {
  BER_ASSERT(op->o_tag == LDAP_REQ_BIND);
  BER_ASSERT(op->orb_method == static_cast<int>(LDAP_AUTH_SIMPLE));
  BackendDB *be = op->o_bd;
  // A null root password and an empty one differ. Null gives RESULT_CONTINUE, so the caller may
  // try another way to authenticate the DN; an empty one goes on below and ends as invalid
  // credentials.
  if (!be_isroot_dn(be, &op->o_req_ndn) || BER_BVISNULL(&be->be_rootpw)) return RESULT_CONTINUE;

  int rc = LDAP_INVALID_CREDENTIALS;
  // An empty root password never binds.
  if (!BER_BVISEMPTY(&be->be_rootpw) &&
      lutil_passwd(&be->be_rootpw, &op->orb_credentials, nullptr, nullptr) == 0)
    rc = LDAP_SUCCESS;
  // Callers without a reply want only the verdict, so this return must stay ahead of the lines
  // that use rs.
  if (rs == nullptr) return rc;

  rs->sr_err = rc;
  vds_log(VDS_LOG_TRACE, "%s: rootdn=\"%s\" bind%s\n", op->o_hdr->oh_log_prefix,
          be->be_rootdn.bv_val, rc == LDAP_SUCCESS ? " succeeded" : " failed");
  // Only a failure is answered here. After a success the caller still has to send the result, and
  // it finds the DN in orb_bound_dn.
  if (rc != LDAP_SUCCESS)
    op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  else
    ber_dupbv(&op->orb_bound_dn, &be->be_rootdn);
  return rc;
}

int backend_check_controls(Operation *op, Reply *rs) {
  rs->sr_err = LDAP_SUCCESS;
  if (op->o_ctrls == nullptr) return rs->sr_err;
  for (LDAPControl **ctrl = op->o_ctrls; *ctrl != nullptr; ++ctrl) {
    int cid = 0;
    // The registry's answer selects the case: true needs no look at the database, false means the
    // control depends on the database and is looked up by cid, and the rest are unrecognized
    // controls.
    switch (vds_global_control(op, (*ctrl)->ldctl_oid, &cid)) {
      case LDAP_COMPARE_TRUE:
        break;
      case LDAP_COMPARE_FALSE:
        // A zero flag means the database does not take this control. Only a critical one is
        // refused for that; a non-critical one is passed over and the operation goes on.
        if (op->o_bd->be_ctrl_flags[cid] == 0 && (*ctrl)->ldctl_critical)
          return refuse(rs, LDAP_UNAVAILABLE_CRITICAL_EXTENSION,
                        "critical control unavailable in context");
        break;
      default:
        if (!(*ctrl)->ldctl_critical) {
          vds_log(VDS_LOG_TRACE, "backend_check_controls: unrecognized non-critical control: %s\n",
                  (*ctrl)->ldctl_oid);
          // Leaves the switch, not the loop, so the controls after this one are still checked.
          break;
        }
        // The request decoders refuse unregistered critical controls before any database.
        vds_log(VDS_LOG_ANY, "backend_check_controls: unrecognized critical control: %s\n",
                (*ctrl)->ldctl_oid);
        BER_ASSERT(0);
    }
  }
  return rs->sr_err;
}

// The checks run in a fixed order: controls, security minimums, requirements, then restrictions.
// The first one that fails decides the code and text the client sees. frontendDB must be set;
// without a database in o_bd only the frontend's values count.
int backend_check_restrictions(Operation *op, Reply *rs, berval *opdata) {
  std::uint64_t restrictops = be_restrictions_load(frontendDB);
  std::uint64_t required = frontendDB->be_requires;
  std::uint32_t ssf[VDS_SSF_COUNT];
  // A local copy, because the database's minimums are laid over it below and the frontend's own
  // array must not change.
  std::memcpy(ssf, frontendDB->be_ssf, sizeof ssf);

  if (BackendDB *be = op->o_bd) {
    int rc = RESULT_CONTINUE;
    // The type's hook may settle the matter. RESULT_CONTINUE asks for the general check as well,
    // while LDAP_SUCCESS skips it. On a refusal sr_err is returned rather than rc, so the hook has
    // to set it.
    if (be->be_info->bi_chk_controls != nullptr) rc = be->be_info->bi_chk_controls(op, rs);
    if (rc == RESULT_CONTINUE) rc = backend_check_controls(op, rs);
    if (rc != LDAP_SUCCESS) return rs->sr_err;
    // Restrictions and requirements add up, so a database cannot lift one set on the frontend.
    restrictops |= be_restrictions_load(be);
    required |= be->be_requires;
    // A minimum is replaced, not combined: with 128 on the frontend, a database value of 56 lowers
    // it to 56, and a value of 0 keeps 128.
    for (int i = 0; i < VDS_SSF_COUNT; ++i)
      if (be->be_ssf[i] != 0) ssf[i] = be->be_ssf[i];
  }

  RequestClass req;
  if (!classify(op->o_tag, opdata, &req))
    return refuse(rs, LDAP_OTHER, "restrict operations internal error");

  const AuthzInfo &who = op->o_authz;
  const bool is_bind = op->o_tag == LDAP_REQ_BIND;
  const bool anonymous = BER_BVISEMPTY(&who.sai_ndn);
  constexpr int kConf = LDAP_CONFIDENTIALITY_REQUIRED;

  // StartTLS is how a client raises its strength, so it must get through while that strength is
  // still below the minimum.
  if (!req.starttls) {
    if (who.sai_transport_ssf < ssf[VDS_SSF_TRANSPORT])
      return refuse(rs, kConf,
                    pick(who.sai_transport_ssf, "stronger transport confidentiality required",
                         "transport confidentiality required"));
    if (who.sai_tls_ssf < ssf[VDS_SSF_TLS])
      return refuse(rs, kConf,
                    pick(who.sai_tls_ssf, "stronger TLS confidentiality required",
                         "TLS confidentiality required"));
    // A bind without a mechanism in opdata is a simple bind. It sends a password, hence a minimum
    // of its own on top of the overall one.
    if (is_bind && opdata == nullptr && who.sai_ssf < ssf[VDS_SSF_SIMPLE_BIND])
      return refuse(
          rs, kConf,
          pick(who.sai_ssf, "stronger confidentiality required", "confidentiality required"));
    // A SASL bind is excused from these two minimums because its security layer takes effect only
    // after the bind; with a SASL minimum set, no client could ever reach it otherwise.
    if (!(is_bind && opdata != nullptr)) {
      if (who.sai_sasl_ssf < ssf[VDS_SSF_SASL])
        return refuse(rs, kConf,
                      pick(who.sai_sasl_ssf, "stronger SASL confidentiality required",
                           "SASL confidentiality required"));
      if (who.sai_ssf < ssf[VDS_SSF_OVERALL])
        return refuse(
            rs, kConf,
            pick(who.sai_ssf, "stronger confidentiality required", "confidentiality required"));
    }
    // These come on top of the general minimums. With an overall minimum of 56 and an update
    // minimum of 128, a connection of strength 56 can search but not modify.
    if (req.update) {
      if (who.sai_transport_ssf < ssf[VDS_SSF_UPDATE_TRANSPORT])
        return refuse(
            rs, kConf,
            pick(who.sai_transport_ssf, "stronger transport confidentiality required for update",
                 "transport confidentiality required for update"));
      if (who.sai_tls_ssf < ssf[VDS_SSF_UPDATE_TLS])
        return refuse(rs, kConf,
                      pick(who.sai_tls_ssf, "stronger TLS confidentiality required for update",
                           "TLS confidentiality required for update"));
      if (who.sai_sasl_ssf < ssf[VDS_SSF_UPDATE_SASL])
        return refuse(rs, kConf,
                      pick(who.sai_sasl_ssf, "stronger SASL confidentiality required for update",
                           "SASL confidentiality required for update"));
      if (who.sai_ssf < ssf[VDS_SSF_UPDATE_OVERALL])
        return refuse(rs, kConf,
                      pick(who.sai_ssf, "stronger confidentiality required for update",
                           "confidentiality required for update"));
      if ((global_allows & VDS_ALLOW_UPDATE_ANON) == 0 && anonymous)
        return refuse(rs, LDAP_STRONG_AUTH_REQUIRED, "modifications require authentication");
    }
  }

  // Bind, StartTLS and unbind are exempt because a client needs them to meet the requirements; a
  // bind refused for lack of a bind would lock everyone out.
  if (!req.connection_state) {
    if ((required & VDS_REQUIRE_STRONG) != 0 &&
        ((who.sai_transport_ssf < ssf[VDS_SSF_TRANSPORT] && who.sai_method == LDAP_AUTH_SIMPLE) ||
         anonymous))
      return refuse(rs, LDAP_STRONG_AUTH_REQUIRED, "strong(er) authentication required");
    if ((required & VDS_REQUIRE_SASL) != 0 && (who.sai_method != LDAP_AUTH_SASL || anonymous))
      return refuse(rs, LDAP_STRONG_AUTH_REQUIRED, "SASL authentication required");
    if ((required & VDS_REQUIRE_AUTHC) != 0 && anonymous)
      return refuse(rs, LDAP_UNWILLING_TO_PERFORM, "authentication required");
    if ((required & VDS_REQUIRE_BIND) != 0) {
      Connection *c = op->o_hdr->oh_conn;
      int version = 0;
      {
        // c_protocol belongs to the connection, which other operations share, so it is read under
        // c_mutex. The block releases the lock before any reply is filled in.
        MutexLock lock(&c->c_mutex);
        version = c->c_protocol;
      }
      if (version == 0) return refuse(rs, LDAP_OPERATIONS_ERROR, "BIND required");
    }
    if ((required & VDS_REQUIRE_LDAP_V3) != 0 && op->o_hdr->oh_protocol < 3)
      return refuse(rs, LDAP_OPERATIONS_ERROR, "operation restricted to LDAPv3 clients");
  }

  // Three independent grounds: the operation's bit, the bit of a known extended operation, and
  // read-only together with an update. The last one catches add, delete, modify, rename, password
  // modify and unknown extended operations without their own bits being set.
  if ((restrictops & req.op_bit) != 0 || (req.exop_bit != 0 && (restrictops & req.exop_bit) != 0) ||
      ((restrictops & VDS_RESTRICT_READONLY) != 0 && req.update)) {
    const char *text = "operation restricted";
    // Looks at the whole mask, not at the bit that matched. The read text needs the operation bits
    // to be exactly the read set; one more bit yields one of the other texts.
    if ((restrictops & VDS_RESTRICT_OP_ALL) == VDS_RESTRICT_OP_READS)
      text = "read operations restricted";
    else if (req.exop_bit != 0 && (restrictops & req.exop_bit) != 0)
      text = "extended operation restricted";
    return refuse(rs, LDAP_UNWILLING_TO_PERFORM, text);
  }

  rs->sr_err = LDAP_SUCCESS;
  return LDAP_SUCCESS;
}

int backend_check_referrals(Operation *op, Reply *rs) {
  rs->sr_err = LDAP_SUCCESS;
  // A type without the hook has no referrals to report, and the result stays success.
  if (op->o_bd->be_info->bi_chk_referrals != nullptr) {
    rs->sr_err = op->o_bd->be_info->bi_chk_referrals(op, rs);
    // The hook sends referrals itself.
    if (rs->sr_err != LDAP_SUCCESS && rs->sr_err != LDAP_REFERRAL)
      op->o_hdr->oh_conn->c_send_ldap_result(op, rs);
  }
  return rs->sr_err;
}

int be_entry_get_rw(Operation *op, berval *ndn, ObjectClass *oc, AttributeDescription *at, int rw,
                    Entry **e) {
  *e = nullptr;
  // *e is already cleared at this point, so callers may test the pointer after either early
  // return.
  if (op->o_bd == nullptr) return LDAP_NO_SUCH_OBJECT;
  if (op->o_bd->be_info->bi_entry_get_rw == nullptr) return LDAP_UNWILLING_TO_PERFORM;
  return op->o_bd->be_info->bi_entry_get_rw(op, ndn, oc, at, rw, e);
}

int be_entry_release_rw(Operation *op, Entry *e, int rw) {
  // Entries may belong to the type's own storage, so the type gets the first chance to take them
  // back; plain freeing is for the other cases. The caller must not use the entry afterwards.
  if (op->o_bd != nullptr && op->o_bd->be_info->bi_entry_release_rw != nullptr)
    return op->o_bd->be_info->bi_entry_release_rw(op, e, rw);
  entry_free(e);
  return LDAP_SUCCESS;
}

int backend_unbind(Operation *op, Reply *rs) {
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next) {
    if (be->be_info->bi_op_unbind == nullptr) continue;
    // The slot receives no database argument and finds it through the operation. This changes o_bd
    // for the caller too, which afterwards holds the last database called.
    op->o_bd = be;
    be->be_info->bi_op_unbind(op, rs);
  }
  return 0;
}

// Return values of the slots are ignored, so one database cannot keep the rest from hearing of the
// connection.
int backend_connection_init(Connection *c) {
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next)
    if (be->be_info->bi_connection_init != nullptr) be->be_info->bi_connection_init(be, c);
  return 0;
}

int backend_connection_destroy(Connection *c) {
  for (BackendDB *be = backendDB.bdl_first; be != nullptr; be = be->be_next)
    if (be->be_info->bi_connection_destroy != nullptr) be->be_info->bi_connection_destroy(be, c);
  return 0;
}

ID backend_tool_entry_first(BackendDB *be) {
  // NOID also covers a type without the slot, so callers see it as a database with no entries.
  if (be->be_info->bi_tool_entry_first_x == nullptr) return NOID;
  return be->be_info->bi_tool_entry_first_x(be, nullptr, -1, nullptr);
}
