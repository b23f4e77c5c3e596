// Stand-ins for the data model's filter functions, which the authorisation-identity syntax
// calls, until the model's filters are built: a text in parentheses holding "=" is a filter, and
// its normal form is the text itself. The tests link this library after the server's, so the
// server's own definitions take precedence once they exist; this file goes with them.
#include <string>

#include "schema/model_filters.h"

struct Filter {
  std::string text;
};

Filter *str2filter(const char *text) {
  std::string t(text);
  if (t.size() < 3 || t.front() != '(' || t.back() != ')' || t.find('=') == std::string::npos) {
    return nullptr;
  }
  return new Filter{t};
}

void filter2bv(Filter *f, struct berval *out) { ber_str2bv(f->text.c_str(), 0, 1, out); }

void filter_free(Filter *f) { delete f; }
