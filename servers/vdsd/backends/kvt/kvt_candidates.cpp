// The kvt backend's filter candidates: the shared walk over the filter on kvt's reads. All IDs
// reach NOID; exact keys, and equality assertions whose keys need not be made again, are
// answered from what the thread read in the transaction's generation where it can be; entryDN
// look-ups go to the hierarchical DN index, which gives no scope lists here (the search walks
// scopes itself).
#include "backends/kvt/candidate_reads.h"
#include "backends/kvt/kvt_backend.h"
#include "schema/attribute_description.h"
#include "schema/attribute_type.h"

namespace {

class KvtCandidateReads final : public CandidateReads {
 public:
  KvtCandidateReads(Operation *op, KvtTxnHandle *txn) : op_(op), txn_(txn) {}
  ~KvtCandidateReads() override { range_end(); }
  KvtCandidateReads(const KvtCandidateReads &) = delete;
  KvtCandidateReads &operator=(const KvtCandidateReads &) = delete;

  const char *name() const override { return "kvt"; }
  ID last_id() const override { return NOID; }
  bool not_found(int rc) const override { return rc == KVT_NOTFOUND; }

  int index_param(AttributeDescription *desc, int ftype, std::uint64_t *mask,
                  berval *prefix) override {
    assertion_keys_ = false;
    return kvt_index_param(op_->o_bd, desc, ftype, &dbi_, mask, prefix);
  }
  int key_read(berval *key, ID *ids) override {
    return kvt_key_read_kept(op_, txn_, dbi_, key, ids, !assertion_keys_);
  }
  bool equality_kept(const AttributeAssertion *ava, std::uint64_t mask, const berval &prefix,
                     ID *ids) override {
    const KvtAssertionRead read = read_of(ava, mask, prefix);
    if (kvt_assertion_kept_find(info(), gen(), read, ids)) return true;
    // The keys read next are the assertion's: where its answer may be remembered whole, they
    // need not be one by one.
    assertion_keys_ = kvt_assertion_may_keep(gen(), read);
    return false;
  }
  void equality_keep(const AttributeAssertion *ava, std::uint64_t mask, const berval &prefix,
                     const ID *ids) override {
    kvt_assertion_kept_put(info(), gen(), read_of(ava, mask, prefix), ids);
  }
  int range_read(berval *key, ID *ids, int kind) override {
    const int rc = kvt_key_read(op_->o_bd, txn_, dbi_, key, ids, &cursor_, kind);
    // A read that ends the walk has closed the saved cursor.
    if (rc != 0) cursor_ = nullptr;
    return rc;
  }
  void range_end() override {
    if (cursor_ != nullptr) kvt_cursor_close(cursor_);
    cursor_ = nullptr;
  }

  int dn_id(berval *ndn, ID *id) override {
    return kvt_dn2id(op_, txn_, nullptr, ndn, id, nullptr, nullptr, nullptr);
  }
  int dn_superiors(berval *ndn, ID *ids) override { return kvt_dn2sups(op_, txn_, ndn, ids); }
  bool reads_dn_scopes() const override { return false; }
  int dn_scope(berval *, int, ID *, ID *) override { return LDAP_UNWILLING_TO_PERFORM; }

 private:
  kvt_info *info() const { return static_cast<kvt_info *>(op_->o_bd->be_private); }
  // The generation the reads' transaction sees, none outside the operation's own reader.
  std::uint64_t gen() {
    if (!gen_known_) gen_ = kvt_dn_gen_of(op_, info(), txn_);
    gen_known_ = true;
    return gen_;
  }
  KvtAssertionRead read_of(const AttributeAssertion *ava, std::uint64_t mask,
                           const berval &prefix) const {
    return KvtAssertionRead{dbi_,         ava->ava_desc, ava->ava_desc->ad_type->sat_equality,
                            mask,         &prefix,       &ava->ava_value};
  }

  Operation *op_;
  KvtTxnHandle *txn_;
  KvtDbi dbi_ = 0;
  KvtCursorHandle *cursor_ = nullptr;
  std::uint64_t gen_ = KVT_DN_GEN_NONE;
  bool gen_known_ = false;
  // Whether the key reads are those of an equality assertion whose answer is remembered, so
  // that each key's own IDs need not be.
  bool assertion_keys_ = false;
};

}  // namespace

int kvt_filter_candidates(Operation *op, KvtTxnHandle *txn, Filter *f, ID *ids, ID *tmp,
                          ID *stack) {
  KvtCandidateReads reads(op, txn);
  return filter_candidates(op, reads, f, ids, tmp, stack);
}
