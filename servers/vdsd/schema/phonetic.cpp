// The phonetic key of a word: up to four characters that stand for how it sounds, so that
// approximate filters match words spelt differently but pronounced alike.
#include <cstring>
#include <string_view>

#include "schema/value_functions.h"
#include "schema/value_internal.h"

namespace {

// Letter classes.
constexpr unsigned kVowel = 0x01;      // A E I O U
constexpr unsigned kKept = 0x02;       // F J L M N R: written as they are
constexpr unsigned kSilencesH = 0x04;  // C G P S T: an H after them is silent
constexpr unsigned kFront = 0x08;      // E I Y: soften C and G
constexpr unsigned kBlocksGH = 0x10;   // B D H: three letters before GH, keep it silent

constexpr unsigned kLetterClass[26] = {
    /* A */ kVowel,     /* B */ kBlocksGH,      /* C */ kSilencesH, /* D */ kBlocksGH,
    /* E */ kVowel | kFront, /* F */ kKept,     /* G */ kSilencesH, /* H */ kBlocksGH,
    /* I */ kVowel | kFront, /* J */ kKept,     /* K */ 0,          /* L */ kKept,
    /* M */ kKept,      /* N */ kKept,          /* O */ kVowel,     /* P */ kSilencesH,
    /* Q */ 0,          /* R */ kKept,          /* S */ kSilencesH, /* T */ kSilencesH,
    /* U */ kVowel,     /* V */ 0,              /* W */ 0,          /* X */ 0,
    /* Y */ kFront,     /* Z */ 0};

constexpr int kMaxLetters = 31;
// Zero positions on either side of the letters, so that the rules may look four letters back
// and two ahead without a bounds test.
constexpr int kMargin = 4;

bool is(char letter, unsigned cls) {
  return letter >= 'A' && letter <= 'Z' && (kLetterClass[letter - 'A'] & cls) != 0;
}

// A byte that ends the word in the C locale: not ASCII, white space, punctuation, a digit, NUL.
bool ends_word(unsigned char c) {
  if (c == 0 || c >= 0x80 || vds_values::is_ascii_digit(c)) return true;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  return c > ' ' && c < 0x7f && !vds_values::is_ascii_alpha(c);
}

}  // namespace

std::size_t vds_values::phonetic_key(std::string_view word, char key[kPhoneticKeySize]) {
  char w[kMargin + kMaxLetters + kMargin] = {};
  int letters = 0;
  for (unsigned char c : word) {
    if (ends_word(c) || letters == kMaxLetters) break;
    // Other bytes (control characters) are passed over.
    if (vds_values::is_ascii_alpha(c))
      w[kMargin + letters++] = vds_values::ascii_upper(static_cast<char>(c));
  }
  std::size_t len = 0;
  key[0] = '\0';
  if (letters == 0) return 0;

  const int first = kMargin, last = kMargin + letters - 1, end = last + 1;
  int start = first;
  char a = w[first], b = w[first + 1];
  if ((a == 'A' && b == 'E') || ((a == 'G' || a == 'K' || a == 'P') && b == 'N') ||
      (a == 'W' && b == 'R')) {
    w[first] = 0;
    start = first + 1;
  } else if (a == 'W' && b == 'H') {
    w[first + 1] = 'W';
    w[first] = 0;
    start = first + 1;
  } else if (a == 'X') {
    w[first] = 'S';
  }

  auto put = [&](char c) { key[len++] = c; };
  bool pending_s = false;
  for (int n = start; n <= end && len + 1 < vds_values::kPhoneticKeySize; n++) {
    if (pending_s) {
      pending_s = false;
      put('S');
      continue;
    }
    const char c = w[n], prev = w[n - 1], next = w[n + 1], after = w[n + 2];
    if (c == prev && c != 'C') continue;
    if (is(c, kKept)) {
      put(c);
      continue;
    }
    if (is(c, kVowel)) {
      if (n == start) put(c);
      continue;
    }
    switch (c) {
      case 'B':
        if (n == last && prev != 'M') put('B');
        break;
      case 'C':
        if (prev == 'S' && is(next, kFront)) break;
        if (next == 'I' && after == 'A')
          put('X');
        else if (is(next, kFront))
          put('S');
        else if (next == 'H')
          put((n == start && !is(after, kVowel)) || prev == 'S' ? 'K' : 'X');
        else
          put('K');
        break;
      case 'D':
        put(next == 'G' && is(after, kFront) ? 'J' : 'T');
        break;
      case 'G': {
        bool silent = (next == 'H' && !is(after, kVowel)) ||
                      (next == 'N' && (n + 1 == last || (after == 'E' && w[n + 3] == 'D'))) ||
                      (prev == 'D' && is(next, kFront));
        if (silent) {
          if (next == 'H' && !is(w[n - 3], kBlocksGH) && w[n - 4] != 'H') put('F');
        } else {
          put(is(next, kFront) && after != 'G' ? 'G' : 'K');
        }
        break;
      }
      case 'H':
        if (!is(prev, kSilencesH) && !(is(prev, kVowel) && !is(next, kVowel))) put('H');
        break;
      case 'K':
        if (prev != 'C') put('K');
        break;
      case 'P':
        put(next == 'H' ? 'F' : 'P');
        break;
      case 'Q':
        put('K');
        break;
      case 'S':
        put(next == 'H' || (next == 'I' && (after == 'O' || after == 'A')) ? 'X' : 'S');
        break;
      case 'T':
        if (next == 'I' && (after == 'O' || after == 'A'))
          put('X');
        else if (next == 'H')
          put('0');
        else if (!(next == 'C' && after == 'H'))
          put('T');
        break;
      case 'V':
        put('F');
        break;
      case 'W':
      case 'Y':
        if (is(next, kVowel)) put(c);
        break;
      case 'X':
        if (n == start) {
          put('S');
        } else {
          put('K');
          pending_s = true;
        }
        break;
      case 'Z':
        put('S');
        break;
      default:
        break;
    }
  }
  key[len] = '\0';
  return len;
}

char *phonetic(const char *word) {
  char key[vds_values::kPhoneticKeySize];
  vds_values::phonetic_key(std::string_view(word, std::strlen(word)), key);
  return ch_strdup(key);
}
