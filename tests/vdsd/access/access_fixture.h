// The frame the access-rule tests run in: the built-in schema with a few user types and the
// group class, the frontend database, one database "dc=example,dc=com" (root DN
// cn=manager,dc=example,dc=com) whose type leaves access to the default hook, entries made from
// texts, an operation with a requester and a connection with peer, host and listener, and the
// words of a directive split as the configuration file reader splits them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "access/access.h"
#include "access/acl.h"
#include "access/acl_set.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "builtin_schema/builtin_schema.h"
#include "core/backend.h"
#include "core/connection.h"
#include "core/filter.h"
#include "core/listener.h"
#include "core/operation.h"
#include "core/reply.h"
#include "frontend/frontend_db.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "model/value.h"
#include "schema/attribute_description.h"
#include "schema/schema.h"
#include "vds/ldap.h"
#include "vds/threads.h"
#include "vdsd/core/filter_fixture.h"
#include "vdsd/logged.h"
#include "vdsd/schema_setup.h"

namespace access_test {

inline const char *const kUserTypes[] = {
    "( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )",
    "( 2.5.4.10 NAME ( 'o' 'organizationName' ) SUP name )",
    "( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )",
    "( 0.9.2342.19200300.100.1.25 NAME ( 'dc' 'domainComponent' ) EQUALITY caseIgnoreIA5Match "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.26 SINGLE-VALUE )",
    "( 2.5.4.31 NAME 'member' SUP distinguishedName )",
    "( 0.9.2342.19200300.100.1.10 NAME 'manager' EQUALITY distinguishedNameMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 )",
    "( 1.3.6.1.4.1.99999.4.1 NAME 'note' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
};

inline const char *const kUserClasses[] = {
    "( 2.5.6.9 NAME 'groupOfNames' SUP top STRUCTURAL MUST ( member $ cn ) "
    "MAY ( description $ seeAlso ) )",
    "( 2.5.6.6 NAME 'person' SUP top STRUCTURAL MUST ( sn $ cn ) "
    "MAY ( userPassword $ description $ seeAlso ) )",
    "( 2.5.6.7 NAME 'organizationalPerson' SUP person STRUCTURAL )",
};

inline constexpr const char *kSuffix = "dc=example,dc=com";
inline constexpr const char *kRootDn = "cn=manager,dc=example,dc=com";

// Words of a directive as the file reader gives them: blanks separate words, double quotes
// group (and are removed), a backslash escapes the next character inside quotes.
inline std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false, quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 1 < text.size()) {
        word += text[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '"')
      quoted = true;
    else
      word += c;
  }
  if (in_word) out.push_back(word);
  return out;
}

using filter_test::TestEntry;

// The entries the database's type serves to group and attribute queries and set searches.
inline std::map<std::string, Entry *> *directory = nullptr;

inline Entry *FindEntry(const berval *ndn) {
  if (directory == nullptr) return nullptr;
  auto it = directory->find(std::string(ndn->bv_val, ndn->bv_len));
  return it == directory->end() ? nullptr : it->second;
}

// Group membership as the server core answers it: the member DN among the group entry's
// values of the member attribute.
inline int TestGroup(Operation *, Entry *, berval *gr_ndn, berval *op_ndn, ObjectClass *,
                     AttributeDescription *group_at) {
  Entry *g = FindEntry(gr_ndn);
  if (g == nullptr) return LDAP_NO_SUCH_OBJECT;
  Attribute *a = attr_find(g->e_attrs, group_at);
  if (a == nullptr) return LDAP_NO_SUCH_ATTRIBUTE;
  return value_find_ex(group_at, 0xC, a->a_nvals, op_ndn, nullptr) == 0 ? 0
                                                                          : LDAP_COMPARE_FALSE;
}

// The values of an attribute of an entry, copied into operation memory.
inline int TestAttribute(Operation *op, Entry *, berval *ndn, AttributeDescription *ad,
                         BervalArray *vals, AccessLevel) {
  *vals = nullptr;
  Entry *e = FindEntry(ndn);
  if (e == nullptr) return LDAP_NO_SUCH_OBJECT;
  Attribute *a = attr_find(e->e_attrs, ad);
  if (a == nullptr) return LDAP_NO_SUCH_ATTRIBUTE;
  ber_bvarray_dup_x(vals, a->a_nvals, op->o_hdr->oh_tmp_memctx);
  return 0;
}

// The database's search slot: every entry of the directory at or below the base that matches
// the filter goes to the callback, which sees the requested attributes.
inline int TestSearch(Operation *op, Reply *rs) {
  if (directory == nullptr) return LDAP_NO_SUCH_OBJECT;
  for (auto &[ndn, e] : *directory) {
    berval dn{ndn.size(), const_cast<char *>(ndn.data())};
    if (!dnIsSuffix(&dn, &op->o_req_ndn)) continue;
    if (test_filter(op, e, op->ors_filter_tree) != LDAP_COMPARE_TRUE) continue;
    rs->sr_type = REPLY_ENTRY;
    rs->sr_entry = e;
    rs->sr_attrs = op->ors_attr_list;
    op->o_callback->cb_response(op, rs);
  }
  rs->sr_type = REPLY_RESULT;
  rs->sr_entry = nullptr;
  rs->sr_err = 0;
  op->o_callback->cb_response(op, rs);
  return 0;
}

class AccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vds_test::StartTestSchema(kUserTypes, kUserClasses));
    ASSERT_EQ(filter_init(), 0);
    ASSERT_EQ(frontend_init(), 0);

    ctx_ = ldap_pvt_thread_pool_context();
    memctx_ = vds_sl_mem_create(1 << 20, 1, ctx_, 1);
    hdr_.oh_tmp_mfuncs = &vds_sl_mfuncs;
    hdr_.oh_tmp_memctx = memctx_;
    std::snprintf(hdr_.oh_log_prefix, sizeof hdr_.oh_log_prefix, "conn=7 op=1");
    hdr_.oh_conn = &conn_;
    op_.o_hdr = &hdr_;
    op_.o_controls = controls_;
    op_.o_tag = LDAP_REQ_SEARCH;

    type_.bi_type = "test";
    type_.bi_op_search = TestSearch;
    db_ = static_cast<BackendDB *>(ch_calloc(1, sizeof(BackendDB)));
    db_->be_info = &type_;
    db_->be_self = db_;
    db_->be_default_access = frontendDB->be_default_access;
    ldap_pvt_thread_mutex_init(&db_->be_pending_csn_mutex);
    berval suffix = Norm(kSuffix);
    ber_bvarray_add(&db_->be_suffix, &suffix);
    suffix = Norm(kSuffix);
    ber_bvarray_add(&db_->be_nsuffix, &suffix);
    db_->be_rootdn = Norm(kRootDn);
    db_->be_rootndn = Norm(kRootDn);
    backendDB.bdl_first = db_;
    backendDB.bdl_last = &db_->be_next;
    nBackendDB = 1;
    op_.o_bd = db_;

    vds_acl_group_query = TestGroup;
    vds_acl_attribute_query = TestAttribute;
    directory = &entries_;
  }

  void TearDown() override {
    directory = nullptr;
    vds_acl_group_query = saved_group_;
    vds_acl_attribute_query = saved_attribute_;
    backend_destroy();
    nBackendDB = 0;
    entries_.clear();
    owned_.clear();
    As("");
    ber_memfree(conn_.c_ndn.bv_val);
    ber_memfree(listener_.ls_url.bv_val);
    ber_memfree(listener_.ls_name.bv_val);
    ldap_pvt_thread_pool_context_reset(ctx_);
    filter_destroy();
    vds_test::StopTestSchema();
  }

  // A normalized DN on the heap.
  static berval Norm(std::string_view dn) {
    berval in{dn.size(), const_cast<char *>(dn.data())};
    berval out{0, nullptr};
    EXPECT_EQ(dnNormalize(0, nullptr, nullptr, &in, &out, nullptr), 0) << dn;
    return out;
  }

  // Parses the directive (without the keyword) into the database's rules (global: the
  // frontend's): parse_acl's result.
  int Parse(const std::string &text, bool global = false, int pos = -1) {
    std::vector<std::string> words = Words(text);
    words.insert(words.begin(), "access");
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return parse_acl(global ? nullptr : db_, "acl.conf", 3, static_cast<int>(words.size()),
                     argv.data(), pos);
  }

  // The debug output of parsing the directive, and its result.
  std::string ParseLogged(const std::string &text, int *rc, bool global = false) {
    return vds_test::Logged([&] { *rc = Parse(text, global); });
  }

  // Adds an entry to the directory the database's queries see.
  TestEntry &AddEntry(std::string_view dn) {
    auto *e = new TestEntry(dn);
    owned_.emplace_back(e);  // the directory's entries live as long as the test
    std::string key(e->get()->e_nname.bv_val, e->get()->e_nname.bv_len);
    entries_[key] = e->get();
    return *e;
  }

  // The directory's entry of the DN.
  Entry *E(std::string_view dn) {
    berval n = Norm(dn);
    Entry *e = FindEntry(&n);
    ber_memfree(n.bv_val);
    EXPECT_NE(e, nullptr) << dn;
    return e;
  }

  // The requester: the authorization DN (empty: anonymous) and, as bound, the same.
  void As(std::string_view dn) {
    ber_memfree_x(op_.o_authz.sai_dn.bv_val, nullptr);
    ber_memfree_x(op_.o_authz.sai_ndn.bv_val, nullptr);
    op_.o_authz.sai_dn = berval{0, nullptr};
    op_.o_authz.sai_ndn = berval{0, nullptr};
    if (!dn.empty()) {
      op_.o_authz.sai_dn = Norm(dn);
      op_.o_authz.sai_ndn = Norm(dn);
    }
  }

  // The identity the connection bound with, which may differ from the authorization DN.
  void BoundAs(std::string_view dn) {
    ber_memfree(conn_.c_ndn.bv_val);
    conn_.c_ndn = dn.empty() ? berval{0, nullptr} : Norm(dn);
  }

  void Peer(const char *name, const char *domain = nullptr) {
    ber_str2bv(name, 0, 0, &conn_.c_peer_name);
    if (domain != nullptr) ber_str2bv(domain, 0, 0, &conn_.c_peer_domain);
  }

  void Listen(const char *url, const char *name) {
    ber_str2bv(url, 0, 1, &listener_.ls_url);
    ber_str2bv(name, 0, 1, &listener_.ls_name);
    conn_.c_listener = &listener_;
  }

  AttributeDescription *Ad(std::string_view name) {
    AttributeDescription *ad = nullptr;
    berval bv{name.size(), const_cast<char *>(name.data())};
    const char *text = nullptr;
    EXPECT_EQ(vds_bv2ad(&bv, &ad, &text), 0) << name;
    return ad;
  }

  // The decision for the requester on the attribute of the entry (on the value when given).
  int Allowed(Entry *e, std::string_view attr, AccessLevel level, const char *value = nullptr,
              AccessCheckCache *state = nullptr, PrivilegeMask *mask = nullptr) {
    berval v{0, nullptr};
    if (value != nullptr) v = berval{std::strlen(value), const_cast<char *>(value)};
    return access_allowed_mask(&op_, e, Ad(attr), value != nullptr ? &v : nullptr, level, state,
                               mask);
  }

  Operation op_{};
  OperationHeader hdr_{};
  void *controls_[VDS_MAX_CIDS] = {};
  Connection conn_{};
  Listener listener_{};
  BackendType type_{};
  BackendDB *db_ = nullptr;
  ThreadContext *ctx_ = nullptr;
  void *memctx_ = nullptr;
  std::map<std::string, Entry *> entries_;
  std::vector<std::unique_ptr<TestEntry>> owned_;
  AclGroupFunc *saved_group_ = vds_acl_group_query;
  AclAttributeFunc *saved_attribute_ = vds_acl_attribute_query;
};

template <class Case>
class AccessCases : public AccessTest, public ::testing::WithParamInterface<Case> {};

}  // namespace access_test
