// The built-in schema with the user types the filter tests name, an operation whose memory is
// the heap (so that the leak checker sees anything a tree leaves behind), BER builders for
// filter encodings, entries made from texts, and a database type whose slots decide search
// access and hasSubordinates for the tests.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "access/access.h"
#include "base/log.h"
#include "base/run_mode.h"
#include "builtin_schema/builtin_schema.h"
#include "core/backend.h"
#include "core/filter.h"
#include "core/operation.h"
#include "filter_user_types.h"
#include "memory/memory.h"
#include "model/dn.h"
#include "model/entry.h"
#include "schema/attribute_description.h"
#include "schema/schema.h"
#include "vds/ldap.h"
#include "vds/threads.h"
#include "vdsd/logged.h"
#include "vdsd/schema_setup.h"

namespace filter_test {

inline constexpr int kTrue = LDAP_COMPARE_TRUE;
inline constexpr int kFalse = LDAP_COMPARE_FALSE;
inline constexpr int kUndefined = FILTER_OUTCOME_UNDEFINED;
inline constexpr int kDisconnect = -1025;

// ---- BER encodings of filters ------------------------------------------------------------------

// One element: the tag byte, the definite length (short or long form) and the content.
inline std::string Tlv(unsigned tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const std::size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (std::size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  out += content;
  return out;
}

inline std::string Str(std::string_view s) { return Tlv(0x04, s); }
inline std::string Ava(unsigned tag, std::string_view type, std::string_view value) {
  return Tlv(tag, Str(type) + Str(value));
}
inline std::string Eq(std::string_view type, std::string_view value) {
  return Ava(0xa3, type, value);
}
inline std::string Present(std::string_view type) { return Tlv(0x87, type); }
inline std::string Set(unsigned tag, std::initializer_list<std::string> members) {
  std::string content;
  for (const std::string &m : members) content += m;
  return Tlv(tag, content);
}
inline std::string And(std::initializer_list<std::string> members) { return Set(0xa0, members); }
inline std::string Or(std::initializer_list<std::string> members) { return Set(0xa1, members); }
inline std::string Not(const std::string &inner) { return Tlv(0xa2, inner); }
// Substrings with the component elements as given (Tlv(0x80, ...) initial, 0x81 any, 0x82 final).
inline std::string Substrings(std::string_view type, std::initializer_list<std::string> parts) {
  std::string seq;
  for (const std::string &p : parts) seq += p;
  return Tlv(0xa4, Str(type) + Tlv(0x30, seq));
}
// An extensible match; an empty rule or type is left out.
inline std::string Ext(std::string_view rule, std::string_view type, std::string_view value,
                       bool dn = false) {
  std::string content;
  if (!rule.empty()) content += Tlv(0x81, rule);
  if (!type.empty()) content += Tlv(0x82, type);
  content += Tlv(0x83, value);
  if (dn) content += Tlv(0x84, std::string(1, '\xff'));
  return Tlv(0xa9, content);
}

// ---- Entries
// -------------------------------------------------------------------------------------

// An entry from the pool, released at the end of the test.
class TestEntry {
 public:
  explicit TestEntry(std::string_view dn) : e_(entry_alloc()) {
    berval in{dn.size(), const_cast<char *>(dn.data())};
    EXPECT_EQ(dnPrettyNormal(nullptr, &in, &e_->e_name, &e_->e_nname, nullptr), 0) << dn;
  }
  ~TestEntry() { entry_free(e_); }
  TestEntry(const TestEntry &) = delete;
  TestEntry &operator=(const TestEntry &) = delete;

  // Adds values (normalized by the type's equality rule) to the attribute of the description,
  // one at a time, so that an attribute of a sorted type keeps its values in order.
  TestEntry &Add(std::string_view desc, std::initializer_list<std::string_view> values) {
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    berval name{desc.size(), const_cast<char *>(desc.data())};
    EXPECT_EQ(vds_bv2ad(&name, &ad, &text), 0) << desc;
    for (std::string_view v : values) {
      berval val{v.size(), const_cast<char *>(v.data())};
      EXPECT_EQ(attr_merge_normalize_one(e_, ad, &val, nullptr), 0) << desc << " " << v;
    }
    return *this;
  }
  Entry *get() { return e_; }

 private:
  Entry *e_;
};

// ---- A database type for the access and hasSubordinates slots -----------------------------------

// The attribute names the test database denies search access to, and what its
// has-subordinates slot answers (0: no slot).
struct TestDatabase {
  std::set<std::string> denied;
  int has_subordinates = 0;
};

inline TestDatabase *current_database = nullptr;

inline int TestAccess(Operation *, Entry *, AttributeDescription *desc, berval *, AccessLevel level,
                      AccessCheckCache *, PrivilegeMask *) {
  if (level != VDS_ACL_SEARCH) return 0;
  const std::string name(desc->ad_name.bv_val, desc->ad_name.bv_len);
  return current_database->denied.count(name) == 0 ? 1 : 0;
}

inline int TestHasSubordinates(Operation *, Entry *, int *has) {
  *has = current_database->has_subordinates;
  return 0;
}

// ---- The fixture -------------------------------------------------------------------------------

class FilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ldap_pvt_thread_initialize();
    vds_sl_mem_init();
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(vds_test::StartTestSchema(kUserTypes));
    at_find("sortedRank")->sat_flags |= VDS_AT_SORTED_VAL;
    ASSERT_EQ(filter_init(), 0);

    ctx_ = ldap_pvt_thread_pool_context();
    memctx_ = vds_sl_mem_create(1 << 20, 1, ctx_, 1);
    hdr_.oh_tmp_mfuncs = &ch_mfuncs;
    hdr_.oh_conn_id = 7;
    op_.o_hdr = &hdr_;
    op_.o_controls = controls_;

    type_.bi_type = "test";
    db_.be_info = &type_;
    db_.be_self = &db_;
    current_database = &database_;
  }

  void TearDown() override {
    current_database = nullptr;
    ldap_pvt_thread_pool_context_reset(ctx_);
    filter_destroy();
    vds_test::StopTestSchema();
  }

  // Runs the operation in the thread's operation memory instead of the heap.
  void UseOperationMemory() {
    hdr_.oh_tmp_mfuncs = &vds_sl_mfuncs;
    hdr_.oh_tmp_memctx = memctx_;
  }

  // Puts the operation on the test database, whose slots decide access (and hasSubordinates
  // when has_subordinates is not 0).
  void UseDatabase(std::set<std::string> denied, int has_subordinates = 0) {
    database_.denied = std::move(denied);
    database_.has_subordinates = has_subordinates;
    type_.bi_access_allowed = TestAccess;
    type_.bi_has_subordinates = has_subordinates != 0 ? TestHasSubordinates : nullptr;
    op_.o_bd = &db_;
  }

  // Decodes the bytes as one filter: the result, with the tree in *f and the text in *text.
  int Decode(const std::string &bytes, Filter **f, const char **text) {
    berval bv{bytes.size(), const_cast<char *>(bytes.data())};
    BerElement ber;
    ber_init2(&ber, &bv, 0);
    return get_filter(&op_, &ber, f, text);
  }

  // The tree of bytes that must decode.
  Filter *Decoded(const std::string &bytes) {
    Filter *f = nullptr;
    const char *text = nullptr;
    EXPECT_EQ(Decode(bytes, &f, &text), 0);
    return f;
  }

  // The tree's text (noundef as given), freed from the operation's memory.
  std::string Text(Filter *f, int noundef = 0) {
    berval bv{0, nullptr};
    filter2bv_undef_x(&op_, f, noundef, &bv);
    std::string out(bv.bv_val, bv.bv_len);
    hdr_.oh_tmp_mfuncs->bmf_free(bv.bv_val, hdr_.oh_tmp_memctx);
    return out;
  }

  // Parses filter text in the operation's memory; the tree must be freed.
  Filter *Parse(const char *text) { return str2filter_x(&op_, text); }

  // The description of a text, which must resolve.
  AttributeDescription *Ad(std::string_view name) {
    AttributeDescription *ad = nullptr;
    const char *text = nullptr;
    berval bv{name.size(), const_cast<char *>(name.data())};
    EXPECT_EQ(vds_bv2ad(&bv, &ad, &text), 0) << name;
    return ad;
  }

  template <class Fn>
  static std::string Logged(Fn fn) {
    return vds_test::Logged(fn);
  }

  ThreadContext *ctx_ = nullptr;
  void *memctx_ = nullptr;
  OperationHeader hdr_{};
  Operation op_{};
  void *controls_[VDS_MAX_CIDS] = {};
  BackendType type_{};
  BackendDB db_{};
  TestDatabase database_;
};

template <class Case>
class FilterTable : public FilterTest, public ::testing::WithParamInterface<Case> {};

// A tree freed with the operation at the end of a scope.
class Tree {
 public:
  Tree(Operation *op, Filter *f) : op_(op), f_(f) {}
  ~Tree() { filter_free_x(op_, f_, 1); }
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;
  Filter *get() const { return f_; }
  Filter *operator->() const { return f_; }

 private:
  Operation *op_;
  Filter *f_;
};

}  // namespace filter_test
