// Approximate matching of Directory and IA5 strings: values and assertions are reduced to
// their ASCII words, and words are compared by their phonetic keys.
#include <string_view>
#include <vector>

#include "schema/value_functions.h"
#include "schema/value_internal.h"
#include "vds/unicode.h"

namespace {

// The ASCII form of a value (accents and other marks removed), on the heap; released when the
// holder goes.
class ApproxText {
 public:
  explicit ApproxText(berval *in) {
    berval empty = {0, const_cast<char *>("")};
    ok_ = UTF8bvnormalize(in->bv_val != nullptr ? in : &empty, &text_, UCNORM_APPROX,
                          nullptr) != nullptr;
  }
  ~ApproxText() {
    if (ok_) ber_memfree_x(text_.bv_val, nullptr);
  }
  ApproxText(const ApproxText &) = delete;
  ApproxText &operator=(const ApproxText &) = delete;

  bool ok() const { return ok_; }
  std::string_view text() const { return vds_values::view(&text_); }

 private:
  berval text_ = {0, nullptr};
  bool ok_ = false;
};

struct PhoneticKey {
  char text[vds_values::kPhoneticKeySize];
  std::size_t len;

  explicit PhoneticKey(std::string_view word) : len(vds_values::phonetic_key(word, text)) {}
  std::string_view view() const { return std::string_view(text, len); }
};

// Calls f(word) for the words between spaces; with keep_empty, for the empty words between
// neighbouring spaces and at either end too.
template <class F>
void each_word(std::string_view text, bool keep_empty, F &&f) {
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(' ', start);
    std::string_view word = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (keep_empty || !word.empty()) f(word);
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// A key array of the keys on the heap.
BervalArray heap_key_array(const std::vector<PhoneticKey> &keys) {
  auto *array = static_cast<BervalArray>(ch_calloc(keys.size() + 1, sizeof(berval)));
  for (std::size_t i = 0; i < keys.size(); i++) {
    array[i].bv_len = keys[i].len;
    array[i].bv_val = ch_strdup(keys[i].text);
  }
  return array;
}

}  // namespace

int approxMatch(int *match, vds_mask_t, Syntax *, MatchingRule *, struct berval *value,
                void *assertion) {
  *match = 1;
  ApproxText vtext(value), atext(static_cast<berval *>(assertion));
  if (!vtext.ok() || !atext.ok()) return LDAP_SUCCESS;

  std::vector<PhoneticKey> vkeys;
  each_word(vtext.text(), true, [&](std::string_view word) { vkeys.emplace_back(word); });

  // Every word of the assertion must sound like a value word after the one matched last.
  std::size_t next = 0;
  bool words = false, found_all = true;
  each_word(atext.text(), false, [&](std::string_view word) {
    if (!found_all) return;
    words = true;
    PhoneticKey key(word);
    while (next < vkeys.size() && vkeys[next].view() != key.view()) next++;
    if (next == vkeys.size()) found_all = false;
    next++;
  });
  *match = words && found_all ? 0 : 1;
  return LDAP_SUCCESS;
}

int approxIndexer(vds_mask_t, vds_mask_t, Syntax *, MatchingRule *, struct berval *,
                  BervalArray values, BervalArray *keys, void *) {
  std::vector<PhoneticKey> made;
  for (berval *v = values; v->bv_val != nullptr; v++) {
    // A value that is not UTF-8 has no words to index.
    ApproxText text(v);
    if (!text.ok()) continue;
    each_word(text.text(), false, [&](std::string_view word) {
      PhoneticKey key(word);
      if (key.len > 0) made.push_back(key);
    });
  }
  *keys = heap_key_array(made);
  return LDAP_SUCCESS;
}

int approxFilter(vds_mask_t, vds_mask_t, Syntax *, MatchingRule *, struct berval *,
                 void *assertion, BervalArray *keys, void *) {
  std::vector<PhoneticKey> made;
  ApproxText text(static_cast<berval *>(assertion));
  if (text.ok() && !text.text().empty())
    each_word(text.text(), false, [&](std::string_view word) { made.emplace_back(word); });
  *keys = heap_key_array(made);
  return LDAP_SUCCESS;
}
