// Key=value records: one word read into a field by its key's type letter, and every set field
// written back. The written text grows as needed.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "config/aux_table.h"
#include "memory/memory.h"
#include "vds/util.h"

namespace {

template <class T>
T *field_at(void *record, std::uint32_t offset) {
  return reinterpret_cast<T *>(static_cast<char *>(record) + offset);
}

// Reads the text after the key into the field: 0, or the failure.
int parse_value(const CfAuxTable *row, const char *text, void *dst, const char *verb) {
  switch (row->type) {
    case 'b': {
      auto *bv = field_at<berval>(dst, row->offset);
      berval in;
      ber_str2bv(text, 0, 0, &in);
      if (row->aux != nullptr) {
        auto *normalize = reinterpret_cast<CfAuxNormalizer *>(const_cast<void *>(row->aux));
        berval out{0, nullptr};
        const int rc = normalize(0, nullptr, nullptr, &in, &out, nullptr);
        if (rc != 0) return rc;
        ch_free(bv->bv_val);
        *bv = out;
      } else {
        ch_free(bv->bv_val);
        ber_dupbv(bv, &in);
      }
      return 0;
    }
    case 's': {
      auto *s = field_at<char *>(dst, row->offset);
      ch_free(*s);
      *s = ch_strdup(text);
      return 0;
    }
    case 'i': {
      auto *i = field_at<int>(dst, row->offset);
      if (row->aux != nullptr) {
        const auto *table = static_cast<const VerbMask *>(row->aux);
        const int j = verb_to_mask(text, table);
        if (table[j].word.bv_val == nullptr) return 1;
        *i = static_cast<int>(table[j].mask);
        return 0;
      }
      return lutil_atoix(i, text, 0) != 0 ? 1 : 0;
    }
    case 'u':
      return lutil_atoux(field_at<unsigned>(dst, row->offset), text, 0) != 0 ? 1 : 0;
    case 'I':
      return lutil_atolx(field_at<long>(dst, row->offset), text, 0) != 0 ? 1 : 0;
    case 'U':
      return lutil_atoulx(field_at<unsigned long>(dst, row->offset), text, 0) != 0 ? 1 : 0;
    case 'x': {
      auto *fn = reinterpret_cast<CfAuxTableFunc *>(const_cast<void *>(row->aux));
      berval value;
      ber_str2bv(text, 0, 1, &value);
      const int rc = fn(&value, field_at<void>(dst, row->offset), row, verb, 0);
      ch_free(value.bv_val);
      return rc;
    }
    default:
      return CONFIG_UNKNOWN;
  }
}

void append_value(std::string *out, const CfAuxTable *row, const char *text, std::size_t len) {
  *out += ' ';
  out->append(row->key.bv_val, row->key.bv_len);
  if (row->quote) *out += '"';
  out->append(text, len);
  if (row->quote) *out += '"';
}

}  // namespace

int vds_cf_aux_table_parse(const char *word, void *dst, const CfAuxTable *table,
                           const char *verb) {
  for (const CfAuxTable *row = table; row->key.bv_val != nullptr; ++row) {
    if (strncasecmp(word, row->key.bv_val, row->key.bv_len) != 0) continue;
    const int rc = parse_value(row, word + row->key.bv_len, dst, verb);
    if (rc != 0) vds_log(VDS_LOG_ANY, "invalid %s value %s\n", verb, word);
    return rc;
  }
  return CONFIG_UNKNOWN;
}

int vds_cf_aux_table_unparse(void *src, berval *out, const CfAuxTable *table) {
  std::string text;
  char number[32];
  for (const CfAuxTable *row = table; row->key.bv_val != nullptr; ++row) {
    switch (row->type) {
      case 'b': {
        const auto *bv = field_at<berval>(src, row->offset);
        if (bv->bv_val != nullptr) append_value(&text, row, bv->bv_val, bv->bv_len);
        break;
      }
      case 's': {
        const char *s = *field_at<char *>(src, row->offset);
        if (s != nullptr) append_value(&text, row, s, std::strlen(s));
        break;
      }
      case 'i': {
        const int v = *field_at<int>(src, row->offset);
        if (row->aux != nullptr) {
          berval word;
          if (enum_to_verb(static_cast<const VerbMask *>(row->aux), static_cast<unsigned>(v),
                           &word) >= 0)
            append_value(&text, row, word.bv_val, word.bv_len);
        } else {
          const int n = std::snprintf(number, sizeof number, "%d", v);
          append_value(&text, row, number, n);
        }
        break;
      }
      case 'u': {
        const int n = std::snprintf(number, sizeof number, "%u",
                                    *field_at<unsigned>(src, row->offset));
        append_value(&text, row, number, n);
        break;
      }
      case 'I': {
        const int n = std::snprintf(number, sizeof number, "%ld",
                                    *field_at<long>(src, row->offset));
        append_value(&text, row, number, n);
        break;
      }
      case 'U': {
        const int n = std::snprintf(number, sizeof number, "%lu",
                                    *field_at<unsigned long>(src, row->offset));
        append_value(&text, row, number, n);
        break;
      }
      case 'x': {
        auto *fn = reinterpret_cast<CfAuxTableFunc *>(const_cast<void *>(row->aux));
        berval written{0, nullptr};
        if (fn(&written, field_at<void>(src, row->offset), row, nullptr, 1) == 0 &&
            written.bv_len != 0)
          append_value(&text, row, written.bv_val, written.bv_len);
        ch_free(written.bv_val);
        break;
      }
      default:
        BER_ASSERT(!"unknown type letter in a key=value table");
    }
  }
  ber_mem2bv(text.data(), text.size(), 1, out);
  return 0;
}

char **vds_str2clist(char ***list, const char *text, const char *separators) {
  int n = 0;
  if (*list != nullptr)
    while ((*list)[n] != nullptr) ++n;
  else
    *list = static_cast<char **>(ch_calloc(1, sizeof(char *)));
  char *copy = ch_strdup(text);
  char *state = nullptr;
  for (char *piece = strtok_r(copy, separators, &state); piece != nullptr;
       piece = strtok_r(nullptr, separators, &state)) {
    *list = static_cast<char **>(ch_realloc(*list, (n + 2) * sizeof(char *)));
    (*list)[n++] = ch_strdup(piece);
    (*list)[n] = nullptr;
  }
  ch_free(copy);
  return *list;
}
