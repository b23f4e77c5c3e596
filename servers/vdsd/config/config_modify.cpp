// Modifying configuration entries: the change list applied first to a copy of the entry and
// checked value by value and against the schema, then replayed through the directive handlers
// (deletes, then adds of each change), and everything the request changed put back from the
// entry's old attributes when a handler fails.
#include "config/config_modify.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "access/access.h"
#include "config/config_add.h"
#include "config/config_backend.h"
#include "config/file_reader.h"
#include "core/connection.h"
#include "core/operation.h"
#include "core/pending_csn.h"
#include "core/reply.h"
#include "core/controls.h"
#include "frontend/modify_checks.h"
#include "memory/memory.h"
#include "schema/attribute_description.h"
#include "model/entry.h"
#include "model/dn.h"
#include "model/modification.h"
#include "core/schema_check.h"
#include "schema/attribute_type.h"
#include "schema/internal_schema.h"
#include "vds/ldap.h"

namespace {

// Used when a clean-up fails without leaving a message of its own.
constexpr char kNotInForce[] = "the change could not be put in force";

// Markers on attributes during a modify (a_bits).
constexpr std::uint32_t kReplayedAdd = 0x1;     // working copy: values replayed as additions
constexpr std::uint32_t kReplayedDelete = 0x2;  // saved chain: values replayed as deletions

// Values of such types carry a {N} prefix giving their place, which the replay has to split from
// the text the handlers see.
bool ordered(const AttributeDescription *ad) {
  return (ad->ad_type->sat_flags & VDS_AT_ORDERED) != 0;
}

// The line of a value with its {N} prefix taken off, for the types that order values.
char *strip_index(const AttributeDescription *ad, char *value) {
  if (ordered(ad) && value[0] == '{') {
    if (char *close = std::strchr(value, '}')) return close + 1;
  }
  return value;
}

// A value index of -1 with an empty line stands for the whole attribute instead of one value. The
// argument array must already exist, so init_config_argv has to have run on this context.
int delete_all(ConfigTable *ct, ConfigContext *c, AttributeDescription *ad) {
  c->value_index = -1;
  c->line = const_cast<char *>("");
  c->argc = 1;
  c->argv[0] = const_cast<char *>(ad->ad_name.bv_val);
  c->argv[1] = nullptr;
  return config_del_vals(ct, c);
}

// Feeds the saved values back in their stored order. The line points into the attribute itself,
// and config_modify_add takes any {N} prefix off by moving that pointer, not by editing the value.
void add_back(ConfigTable *ct, ConfigContext *c, Attribute *a) {
  for (int i = 0; a->a_vals[i].bv_val != nullptr; ++i) {
    c->line = a->a_vals[i].bv_val;
    c->value_index = -1;
    config_modify_add(ct, c, a->a_desc, i);
  }
}

// Run before the attributes are duplicated, so that both chains start unmarked, and once more at
// the end, so that no mark outlives the request.
void clear_markers(Attribute *a) {
  for (; a != nullptr; a = a->a_link) a->a_bits &= ~(kReplayedAdd | kReplayedDelete);
}

// The delete positions of one delete by value: where each named value stood.
struct DeletePositions {
  // The change these positions belong to; apply_pass finds them again by this pointer.
  Modification *mod;
  std::vector<int> index;
};

// Works on the duplicated attributes only and runs no add or delete handler. It also rewrites
// sml_op as a message to apply_pass: whatever is left as delete, add or replace is replayed, and a
// soft operation that changed nothing keeps its own code and is passed over.
int check_pass(Entry *e, Modification *mods, ConfigOc **colst, int nocs, ConfigContext *c,
               Operation *op, std::vector<DeletePositions> *positions, const char **text) {
  const int permissive =
      op != nullptr && (op->o_ctrl_flags[vds_cids.sc_permissiveModify] & VDS_CONTROL_MASK) != 0;
  for (Modification *ml = mods; ml != nullptr; ml = ml->sml_link) {
    ConfigTable *ct = config_find_table(colst, nocs, ml->sml_desc, c);
    int rc = LDAP_SUCCESS;
    switch (ml->sml_op) {
      case LDAP_MOD_DELETE:
      case VDS_MOD_SOFTDEL:
      case LDAP_MOD_REPLACE: {
        // This refuses a replace as well, since a replace begins by deleting the old values.
        if (ct != nullptr && (ct->ct_type & CT_NO_DELETE) != 0) {
          config_reply(c, "cannot delete %s", ml->sml_desc->ad_name.bv_val);
          return LDAP_OTHER;
        }
        BervalArray vals = nullptr, nvals = nullptr;
        std::uint32_t numvals = 0;
        // The first half of a replace is a delete of the whole attribute, which a change without
        // values expresses. The new values are set aside for that call and put back afterwards for
        // the add half.
        if (ml->sml_op == LDAP_MOD_REPLACE) {
          if (ml->sml_values == nullptr && attr_find(e->e_attrs, ml->sml_desc) == nullptr) {
            continue;  // nothing to replace (RFC 4511), nor to replay
          }
          vals = ml->sml_values;
          nvals = ml->sml_nvalues;
          numvals = ml->sm_numvals;
          ml->sml_values = nullptr;
          ml->sml_nvalues = nullptr;
          ml->sm_numvals = 0;
        }
        int *index = nullptr;
        // Only a delete by value gets here with values, as a replace has just had its own hidden.
        // The positions have to be noted now, because the values are gone from the copy once the
        // delete has run.
        if (ml->sml_values != nullptr && ct != nullptr) {
          positions->push_back({ml, std::vector<int>(ml->sm_numvals, -1)});
          index = positions->back().index.data();
        }
        rc = modify_delete_vindex(e, ml, permissive, text, c->reply.msg, sizeof c->reply.msg,
                                  index);
        if (ml->sml_op == LDAP_MOD_REPLACE) {
          ml->sml_values = vals;
          ml->sml_nvalues = nvals;
          ml->sm_numvals = numvals;
          if (rc == LDAP_NO_SUCH_ATTRIBUTE) rc = LDAP_SUCCESS;
        }
        if (ml->sml_op == VDS_MOD_SOFTDEL) {
          // A soft delete that removed something is replayed as a delete; one that found
          // nothing changes neither the entry nor the server.
          if (rc == LDAP_SUCCESS) ml->sml_op = LDAP_MOD_DELETE;
          // A soft delete that found nothing keeps its code and so is not replayed.
          if (rc == LDAP_NO_SUCH_ATTRIBUTE) rc = LDAP_SUCCESS;
        }
        // A finished or failed delete stops here; only a successful replace goes on to add its
        // values.
        if (rc != LDAP_SUCCESS || ml->sml_op != LDAP_MOD_REPLACE) break;
        [[fallthrough]];
      }
      case LDAP_MOD_ADD:
      case VDS_MOD_SOFTADD:
      case VDS_MOD_ADD_IF_NOT_PRESENT: {
        if (ml->sml_op == VDS_MOD_ADD_IF_NOT_PRESENT) {
          // The attribute exists, so the change keeps its code, which apply_pass does not act on.
          if (attr_find(e->e_attrs, ml->sml_desc) != nullptr) break;
          ml->sml_op = LDAP_MOD_ADD;  // the attribute was absent: replayed as an add
        }
        // A replace without values is complete once the old ones are gone.
        if (ml->sml_values == nullptr) break;
        if (ct != nullptr) {
          Attribute *have = attr_find(e->e_attrs, ml->sml_desc);
          // Values of these types may be appended but not put between others. With three values
          // present, {1}x is refused and {3}x is accepted, as is a value without a prefix. In a
          // replace the attribute has already been removed from the copy, so the test does not
          // apply.
          if ((ct->ct_type & CT_NO_INSERT) != 0 && have != nullptr) {
            for (std::uint32_t i = 0; i < ml->sm_numvals; ++i) {
              const char *v = ml->sml_values[i].bv_val;
              if (v[0] != '{') continue;
              char *end = nullptr;
              const long n = std::strtol(v + 1, &end, 0);
              if (end == v + 1 || *end != '}' || n < static_cast<long>(have->a_numvals)) {
                config_reply(c, "cannot insert %s", ml->sml_desc->ad_name.bv_val);
                return LDAP_OTHER;
              }
            }
          }
          if (int vrc = check_vals(ct, c, ml, 0); vrc != 0) return vrc;
        }
        // The operation is turned into a plain add for the call. Afterwards a replace or add gets
        // its code back, while a soft add that did add something stays an add and is therefore
        // replayed.
        const short kind = ml->sml_op;
        if (kind != LDAP_MOD_REPLACE) ml->sml_op = LDAP_MOD_ADD;
        rc = modify_add_values(e, ml, permissive, text, c->reply.msg, sizeof c->reply.msg);
        if (kind == VDS_MOD_SOFTADD) {
          if (rc == LDAP_TYPE_OR_VALUE_EXISTS) {
            rc = LDAP_SUCCESS;
            ml->sml_op = VDS_MOD_SOFTADD;  // nothing was added: not replayed
          }
        } else {
          ml->sml_op = kind;
        }
        break;
      }
      default:
        break;
    }
    if (rc != LDAP_SUCCESS) return rc;
  }
  return LDAP_SUCCESS;
}

// Answers null for a change without recorded positions, such as a replace or the delete of a whole
// attribute.
DeletePositions *take_positions(std::vector<DeletePositions> *positions, Modification *ml) {
  for (DeletePositions &p : *positions)
    if (p.mod == ml) return &p;
  return nullptr;
}

// Here the entry already holds the final state of all changes, while saved holds the state before
// the first. An attribute without a table row has no handler, so its change lives in the entry
// alone. The marks record what roll_back has to undo.
int apply_pass(Entry *e, Attribute *saved, Modification *mods, ConfigOc **colst, int nocs,
               ConfigContext *c, std::vector<DeletePositions> *positions) {
  for (Modification *ml = mods; ml != nullptr; ml = ml->sml_link) {
    ConfigTable *ct = config_find_table(colst, nocs, ml->sml_desc, c);
    if (ct == nullptr) continue;
    Attribute *s = attr_find(saved, ml->sml_desc);
    Attribute *a = attr_find(e->e_attrs, ml->sml_desc);
    int rc = LDAP_SUCCESS;
    if (ml->sml_op == LDAP_MOD_DELETE || ml->sml_op == LDAP_MOD_REPLACE) {
      const bool replace = ml->sml_op == LDAP_MOD_REPLACE;
      DeletePositions *p = take_positions(positions, ml);
      // Values are deleted one at a time only if the attribute still exists in the final entry;
      // otherwise the branch below clears it in one call.
      if (!replace && ml->sml_values != nullptr && a != nullptr && p != nullptr) {
        BervalArray named = ml->sml_nvalues != nullptr ? ml->sml_nvalues : ml->sml_values;
        for (std::uint32_t i = 0; i < ml->sm_numvals && rc == LDAP_SUCCESS; ++i) {
          c->line = strip_index(ml->sml_desc, named[i].bv_val);
          c->value_index = p->index[i];
          config_parse_vals(ct, c, static_cast<int>(i));
          rc = config_del_vals(ct, c);
          // The mark is set whether or not the handler succeeded, so that a delete that failed
          // halfway is put back too.
          if (s != nullptr) s->a_bits |= kReplayedDelete;
          // The recorded positions date from before this delete, and each removal moves the later
          // values down by one. For positions 1 and 3, deleting the value at 1 turns the 3 into 2.
          for (std::uint32_t j = i + 1; j < ml->sm_numvals; ++j)
            if (p->index[j] > p->index[i]) --p->index[j];
        }
      } else if (s != nullptr) {
        if (delete_all(ct, c, ml->sml_desc) != 0) rc = LDAP_OTHER;
        s->a_bits |= kReplayedDelete;
      }
      // A plain delete is done at this point; a replace carries on with its additions.
      if (rc != LDAP_SUCCESS || !replace) {
        if (rc != LDAP_SUCCESS) return rc;
        continue;
      }
    }
    if ((ml->sml_op == LDAP_MOD_ADD || ml->sml_op == LDAP_MOD_REPLACE) && a != nullptr) {
      for (std::uint32_t i = 0; i < ml->sm_numvals; ++i) {
        c->line = ml->sml_values[i].bv_val;
        c->value_index = -1;
        if (config_modify_add(ct, c, ml->sml_desc, static_cast<int>(i)) != 0) return LDAP_OTHER;
        // Marked from the first accepted value on, so a later value that fails still has the
        // earlier ones taken back.
        a->a_bits |= kReplayedAdd;
      }
    }
  }
  return LDAP_SUCCESS;
}

// Puts back, through the handlers, every value the apply pass deleted or added.
void roll_back(Entry *e, Attribute *saved, ConfigOc **colst, int nocs, ConfigContext *c) {
  // The handlers called below may write messages of their own, so the reply that explains the
  // original failure is kept and restored at the end.
  const ConfigReply reply = c->reply;
  // First come the attributes that lost values: what the handlers hold now is cleared, then the
  // saved values are added again. Dropping the marks on both chains keeps the second loop from
  // handling the same attribute twice.
  for (Attribute *s = saved; s != nullptr; s = s->a_link) {
    if ((s->a_bits & kReplayedDelete) == 0) continue;
    s->a_bits &= ~(kReplayedAdd | kReplayedDelete);
    ConfigTable *ct = config_find_table(colst, nocs, s->a_desc, c);
    if (ct == nullptr) continue;
    if (Attribute *a = attr_find(e->e_attrs, s->a_desc)) {
      a->a_bits &= ~(kReplayedAdd | kReplayedDelete);
      delete_all(ct, c, s->a_desc);
    }
    add_back(ct, c, s);
  }
  // What remains was only added to. If an attribute held A and B and the request added C, all
  // three are deleted and A and B are added back; an attribute that is new in this request is just
  // cleared.
  for (Attribute *a = e->e_attrs; a != nullptr; a = a->a_link) {
    if ((a->a_bits & kReplayedAdd) == 0) continue;
    ConfigTable *ct = config_find_table(colst, nocs, a->a_desc, c);
    if (ct == nullptr) continue;
    delete_all(ct, c, a->a_desc);
    if (Attribute *s = attr_find(saved, a->a_desc)) {
      s->a_bits &= ~(kReplayedAdd | kReplayedDelete);
      add_back(ct, c, s);
    }
  }
  c->reply = reply;
}

}  // namespace

int config_modify_add(ConfigTable *ct, ConfigContext *c, AttributeDescription *ad, int position) {
  c->value_index = -1;
  // For an ordered type, "{2}foo" gives index 2 and the line "foo". A brace that is never closed
  // is taken as ordinary text, but one closed around something other than a number is an error.
  // Without a prefix the index stays -1.
  if (ordered(ad) && c->line[0] == '{' && std::strchr(c->line, '}') != nullptr) {
    char *end = nullptr;
    const long n = std::strtol(c->line + 1, &end, 0);
    if (end == c->line + 1 || *end != '}') return LDAP_OTHER;
    c->value_index = static_cast<int>(n);
    c->line = end + 1;
  }
  return config_parse_add(ct, c, position) != 0 ? LDAP_OTHER : LDAP_SUCCESS;
}

int config_modify_internal(ConfigEntryInfo *ce, Operation *op, Reply *, ConfigContext *c) {
  Entry *e = ce->cei_entry;
  Attribute *oc_at = attr_find(e->e_attrs, vds_schema.si_ad_objectClass);
  if (oc_at == nullptr) return LDAP_OBJECT_CLASS_VIOLATION;
  // The object classes select the tables in which the handlers are looked up, so they may not
  // change under a modify.
  for (Modification *ml = op->orr_modlist; ml != nullptr; ml = ml->sml_link)
    if (ml->sml_desc == vds_schema.si_ad_objectClass) return LDAP_UNWILLING_TO_PERFORM;

  int nocs = 0;
  ConfigOc **colst = count_ocs(oc_at, &nocs);
  clear_markers(e->e_attrs);
  // The entry keeps its address and only its attribute chain is swapped. The old chain stays whole
  // until the outcome is known, as the source for roll_back.
  Attribute *saved = e->e_attrs;
  e->e_attrs = attrs_dup(saved);

  init_config_argv(c);
  c->be = ce->cei_database;
  c->backend_type = ce->cei_backend_type;
  c->private_data = ce->cei_private;
  c->entry = e;
  c->file_name = "vdsd";
  c->operation = op;
  std::snprintf(c->log_prefix, sizeof c->log_prefix, "back-config");

  std::vector<DeletePositions> positions;
  const char *text = nullptr;
  int rc = check_pass(e, op->orr_modlist, colst, nocs, c, op, &positions, &text);
  if (rc == LDAP_SUCCESS) {
    // The schema is checked once on the finished entry, because a state between two changes may
    // break it without harm.
    rc = entry_schema_check(op, e, nullptr, 0, 0, nullptr, &text, c->reply.msg,
                            sizeof c->reply.msg);
    // The text may already point at the reply buffer, and formatting a buffer into itself would
    // overlap.
    if (rc != LDAP_SUCCESS && text != nullptr && text != c->reply.msg)
      config_reply(c, "%s", text);
  } else if (c->reply.msg[0] == '\0' && text != nullptr && text != c->reply.msg) {
    config_reply(c, "%s", text);
  }
  if (rc == LDAP_SUCCESS) {
    // Anything in the reply after this comes from the handlers, so on success it can be passed on
    // as a notice.
    c->reply.msg[0] = '\0';
    rc = apply_pass(e, saved, op->orr_modlist, colst, nocs, c, &positions);
    if (rc != LDAP_SUCCESS) roll_back(e, saved, colst, nocs, c);
    // The clean-up also runs after a roll-back, as it then has to put the restored values in
    // force.
    if (c->cleanup != nullptr) {
      // A clean-up that cannot put the change in force (a TLS context that cannot be made)
      // fails the change: the old values go back and are put in force again.
      if (c->cleanup(c) != 0 && rc == LDAP_SUCCESS) {
        rc = LDAP_OTHER;
        if (c->reply.msg[0] == '\0') config_reply(c, "%s", kNotInForce);
        roll_back(e, saved, colst, nocs, c);
        c->cleanup(c);
      }
      c->cleanup = nullptr;
    }
  }

  // Exactly one of the two chains survives: the working copy on success, the saved one on failure.
  if (rc == LDAP_SUCCESS) {
    attrs_free(saved);
  } else {
    attrs_free(e->e_attrs);
    e->e_attrs = saved;
  }
  clear_markers(e->e_attrs);
  ch_free(c->argv);
  c->argv = nullptr;
  ch_free(colst);
  return rc;
}

int config_back_modify(Operation *op, Reply *rs) {
  auto reply = [&](int rc, const char *text) {
    return config_send_change(op, rs, true, rc, text);
  };
  ConfigEntryInfo *ce = config_request_node(op, rs);
  if (ce == nullptr) return LDAP_NO_SUCH_OBJECT;
  if (!acl_check_modlist(op, ce->cei_entry, op->orr_modlist))
    return reply(LDAP_INSUFFICIENT_ACCESS, nullptr);

  // The naming attribute is whatever stands before the first "=" of the RDN, so olcDatabase={1}mdb
  // gives olcDatabase. Its description can then be compared by pointer with those of the change
  // list.
  berval rdn;
  dnRdn(&ce->cei_entry->e_nname, &rdn);
  const char *eq = static_cast<const char *>(std::memchr(rdn.bv_val, '=', rdn.bv_len));
  berval type{eq != nullptr ? static_cast<ber_len_t>(eq - rdn.bv_val) : rdn.bv_len, rdn.bv_val};
  AttributeDescription *rdn_ad = nullptr;
  const char *text = nullptr;
  if (int rc = vds_bv2ad(&type, &rdn_ad, &text); rc != LDAP_SUCCESS) return reply(rc, text);

  bool pause_pool = true;
  for (Modification *ml = op->orr_modlist; ml != nullptr; ml = ml->sml_link) {
    if (ml->sml_desc == rdn_ad)
      return reply(LDAP_NOT_ALLOWED_ON_RDN, "Use modrdn to change the entry name");
    if (ml->sml_desc == vds_schema.si_ad_contextCSN && op->o_hdr->oh_conn->c_index == -1) {
      pause_pool = false;  // an internal update of the context CSN runs unpaused
      break;
    }
  }
  // The list is extended in place, so the operational attributes go through the same passes and
  // into the store with the rest.
  vds_mods_opattrs(op, &op->orr_modlist, 1);
  // The last point at which the request can be dropped without a trace, as nothing has been
  // changed yet.
  if (pause_pool && op->o_abandon.load() != 0) return RESULT_NO_REPLY;

  ConfigContext c{};
  int rc = LDAP_SUCCESS;
  std::string reply_text;
  {
    // The pause covers both the running configuration and the store and ends with this block,
    // before the result is sent.
    std::optional<ConfigPoolPause> pause;
    if (pause_pool) pause.emplace();
    rc = config_modify_internal(ce, op, rs, &c);
    reply_text = c.reply.msg;
    // The directory is written only after the handlers have accepted the change, so a refused one
    // does not reach it.
    if (rc == LDAP_SUCCESS && config_backend_info.cbi_use_dir)
      rc = config_store_change(op, &BackendType::bi_op_modify);
  }
  return reply(rc, reply_text.empty() ? nullptr : reply_text.c_str());
}
