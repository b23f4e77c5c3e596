// The Unicode tables and the normaliser of directory strings: character properties, simple
// case mapping, canonical and compatibility decomposition with canonical ordering, canonical
// composition (Hangul syllables by rule), combining classes and numeric values of the Unicode
// Character Database 3.2.0, compiled in as constant tables; the UTF-8 helpers the client
// library and the server share; and normalisation form KC of UTF-8 values with optional case
// folding and an approximate form.
//
// Everything here is reentrant: the tables are never written and no function keeps state.
// Results that are allocated come from the BER allocator in the memory context the caller
// passes (ber_memalloc_x) and are released with ber_memfree_x in the same context.
#pragma once

#include <vds/ber.h>

#include <cstddef>
#include <cstdint>

// ==== Character data ==========================================================================

// Property masks for ucisprop: properties 0-31 are bits of the first mask, 32-49 bits of the
// second. Categories 0-27, 47 and 48, bidirectional classes 28-38 and 49.
#define UC_MN 0x00000001u  // 0  non-spacing mark
#define UC_MC 0x00000002u  // 1  spacing combining mark
#define UC_ME 0x00000004u  // 2  enclosing mark
#define UC_ND 0x00000008u  // 3  decimal digit
#define UC_NL 0x00000010u  // 4  letter number
#define UC_NO 0x00000020u  // 5  other number
#define UC_ZS 0x00000040u  // 6  space separator
#define UC_ZL 0x00000080u  // 7  line separator
#define UC_ZP 0x00000100u  // 8  paragraph separator
#define UC_CC 0x00000200u  // 9  control
#define UC_CF 0x00000400u  // 10 format
#define UC_OS 0x00000800u  // 11 every code point U+10000-U+10FFFF
#define UC_CO 0x00001000u  // 12 private use
#define UC_CN 0x00002000u  // 13 unassigned (holds no ranges)
#define UC_LU 0x00004000u  // 14 upper-case letter
#define UC_LL 0x00008000u  // 15 lower-case letter
#define UC_LT 0x00010000u  // 16 title-case letter
#define UC_LM 0x00020000u  // 17 modifier letter
#define UC_LO 0x00040000u  // 18 other letter
#define UC_PC 0x00080000u  // 19 connector punctuation
#define UC_PD 0x00100000u  // 20 dash punctuation
#define UC_PS 0x00200000u  // 21 open punctuation
#define UC_PE 0x00400000u  // 22 close punctuation
#define UC_PO 0x00800000u  // 23 other punctuation
#define UC_SM 0x01000000u  // 24 math symbol
#define UC_SC 0x02000000u  // 25 currency symbol
#define UC_SK 0x04000000u  // 26 modifier symbol
#define UC_SO 0x08000000u  // 27 other symbol
#define UC_L 0x10000000u   // 28 bidi left-to-right
#define UC_R 0x20000000u   // 29 bidi right-to-left
#define UC_EN 0x40000000u  // 30 bidi European number
#define UC_ES 0x80000000u  // 31 bidi European number separator
// Second mask.
#define UC_ET 0x00000001u  // 32 bidi European number terminator
#define UC_AN 0x00000002u  // 33 bidi Arabic number
#define UC_CS 0x00000004u  // 34 bidi common number separator
#define UC_B 0x00000008u   // 35 bidi paragraph separator
#define UC_S 0x00000010u   // 36 bidi segment separator
#define UC_WS 0x00000020u  // 37 bidi white space
#define UC_ON 0x00000040u  // 38 bidi other neutral (also NSM, BN and the embedding controls)
#define UC_CM 0x00000080u  // 39 has a canonical decomposition
#define UC_CP 0x00004000u  // 46 assigned character (every category but Cn, Co and Cs)
#define UC_PI 0x00008000u  // 47 initial quote punctuation
#define UC_PF 0x00010000u  // 48 final quote punctuation
#define UC_AL 0x00020000u  // 49 bidi Arabic letter

// A numeric value as a fraction.
struct UcNumber {
  int numerator;
  int denominator;
};

// 1 when code has any property selected by the two masks, else 0 (also when both are 0).
int ucisprop(std::uint32_t code, std::uint32_t mask1, std::uint32_t mask2);

// Simple case mappings; a code without a mapping is returned unchanged.
std::uint32_t uctolower(std::uint32_t code);
std::uint32_t uctoupper(std::uint32_t code);
std::uint32_t uctotitle(std::uint32_t code);

// Canonical (ucdecomp) or compatibility (uckdecomp) mapping of one code point, fully
// expanded: 1 with *num code points at *decomp (a pointer into the constant tables), or 0.
// Hangul syllables are not in the tables (see ucdecomp_hangul).
int ucdecomp(std::uint32_t code, std::uint32_t *num, const std::uint32_t **decomp);
int uckdecomp(std::uint32_t code, std::uint32_t *num, const std::uint32_t **decomp);

// 1 for a Hangul syllable with its two or three jamo in decomp[0..*num), else 0.
int ucdecomp_hangul(std::uint32_t code, std::uint32_t *num, std::uint32_t decomp[3]);

// Full canonical (uccanondecomp) or compatibility (uccompatdecomp) decomposition of inlen code
// points in canonical order into a new array *out, allocated with ber_memalloc_x in ctx and
// owned by the caller. Returns the result count, also stored in *outlen, or -1 in both (no
// array) when memory runs out or inlen is not positive.
int uccanondecomp(const std::uint32_t *in, int inlen, std::uint32_t **out, int *outlen,
                  void *ctx);
int uccompatdecomp(const std::uint32_t *in, int inlen, std::uint32_t **out, int *outlen,
                   void *ctx);

// 1 with the composite of the canonical pair (node1, node2) in *comp, else 0. Hangul syllables
// are composed by uccomp_hangul.
int uccomp(std::uint32_t node1, std::uint32_t node2, std::uint32_t *comp);
// Composes the Hangul jamo sequences of str[0..len) in place; returns the new count.
int uccomp_hangul(std::uint32_t *str, int len);
// Canonical composition in place of a decomposed, canonically ordered str[0..len), Hangul
// included; returns the new count.
int uccanoncomp(std::uint32_t *str, int len);

// Canonical combining class, 0 when none.
unsigned int uccombining_class(std::uint32_t code);

// 1 with the numeric value of code in *num, or 0.
int ucnumber_lookup(std::uint32_t code, UcNumber *num);
// 1 with the digit value of code in *digit, or 0. A digit is a numeric value d/1 with d from
// 0 to 9.
int ucdigit_lookup(std::uint32_t code, int *digit);
// The numeric value; {-111, -111} when code has none.
UcNumber ucgetnumber(std::uint32_t code);
// The digit value; -111 when code is no digit.
int ucgetdigit(std::uint32_t code);

// The tables are compiled in: loading, unloading and reloading do nothing (load and reload
// return 0). They exist so that callers may keep the load/unload protocol.
int ucdata_load(const char *paths, int mask);
void ucdata_unload(int mask);
int ucdata_reload(const char *paths, int mask);

// ==== UTF-8 helpers ===========================================================================
// Wide UTF-8: sequences of 1 to 6 bytes, code points up to 0x7FFFFFFF; overlong forms refused.

using ldap_ucs4_t = std::int32_t;
inline constexpr ldap_ucs4_t LDAP_UCS4_INVALID = INT32_MIN;  // 0x80000000

// Length of the sequence a lead byte 0x80-0xFF begins, indexed by (byte ^ 0x80); 0 where the
// byte cannot begin a sequence.
extern const signed char ldap_utf8_lentab[128];
// Indexed by (lead & 0x1f): for sequences of 3 bytes or more, (second byte & entry) must be
// non-zero, which refuses the overlong forms of lengths 3 to 6.
extern const signed char ldap_utf8_mintab[32];

ber_len_t ldap_utf8_bytes(const char *s);  // bytes before the NUL
ber_len_t ldap_utf8_chars(const char *s);  // characters before the NUL
int ldap_utf8_offset(const char *p);       // byte length of the character at p
int ldap_utf8_charlen(const char *p);      // 1 below 0x80, else the lentab entry (0: no lead)
int ldap_utf8_charlen2(const char *p);     // charlen, 0 also for overlong 3- to 6-byte forms

// Decodes the character at p; LDAP_UCS4_INVALID on any fault. A NUL byte decodes to 0.
ldap_ucs4_t ldap_x_utf8_to_ucs4(const char *p);
// Encodes c into buf (no NUL written) and returns its length 1 to 6; with an empty buf only
// the length. 0 for a negative code point, nothing written.
int ldap_x_ucs4_to_utf8(ldap_ucs4_t c, char *buf);

char *ldap_utf8_next(const char *p);  // start of the next character (advances 1 to 6)
char *ldap_utf8_prev(const char *p);  // start of the previous one; never call it at the start
int ldap_utf8_copy(char *dst, const char *src);  // copies one character, returns its bytes

// ASCII classification of the first byte; 0 for every byte of 0x80 or above.
int ldap_utf8_isascii(const char *p);
int ldap_utf8_isdigit(const char *p);
int ldap_utf8_isxdigit(const char *p);
int ldap_utf8_isspace(const char *p);
int ldap_utf8_isalpha(const char *p);
int ldap_utf8_isalnum(const char *p);
int ldap_utf8_islower(const char *p);
int ldap_utf8_isupper(const char *p);

// Searching compares decoded code points, so every faulty sequence matches every other one.
// The span results are byte counts.
char *ldap_utf8_strchr(const char *str, const char *chr);
ber_len_t ldap_utf8_strcspn(const char *str, const char *set);
ber_len_t ldap_utf8_strspn(const char *str, const char *set);
char *ldap_utf8_strpbrk(const char *str, const char *set);
// Reentrant tokeniser: an empty str resumes at *last; returns empty (and empties *last) when
// no token is left. Only the first byte of a multi-byte separator is overwritten.
char *ldap_utf8_strtok(char *str, const char *sep, char **last);

// ==== Normalisation of UTF-8 values ===========================================================

#define UCNORM_CASEFOLD 0x1         // fold case before decomposition
#define UCNORM_FIRST_COMPOSED 0x2   // UTF8bvnormcmp: the first value is already normalised
#define UCNORM_SECOND_COMPOSED 0x4  // UTF8bvnormcmp: the second value is already normalised
#define UCNORM_APPROX 0x8           // keep only the ASCII of the compatibility decomposition

// Normalisation form KC of the UTF-8 value bv (with UCNORM_CASEFOLD folded first; with
// UCNORM_APPROX only the code points below 0x80 of the compatibility decomposition, not
// composed). The result is NUL-terminated and stored in newbv, or in a new record when newbv is
// empty; value and record are allocated with ber_memalloc_x in ctx and belong to the caller.
// Returns the result record, or NULL when bv is NULL, bv is not valid UTF-8 or memory runs out
// (newbv is then left untouched).
berval *UTF8bvnormalize(berval *bv, berval *newbv, unsigned flags, void *ctx);

// Orders two UTF-8 values as their normal forms would sort: negative, zero or positive as bv1
// sorts before, equal to or after bv2. Invalid UTF-8 in bv1 sorts it first, in bv2 sorts bv2
// first; never fails.
int UTF8bvnormcmp(berval *bv1, berval *bv2, unsigned flags, void *ctx);

// Compares at most n code points as unsigned numbers: -1 or 1 at the first difference; a code
// point 0 equal on both sides ends the comparison with 0; 0 when n is reached.
int ucstrncmp(const std::uint32_t *a, const std::uint32_t *b, std::size_t n);
// As ucstrncmp on the lower-case mappings.
int ucstrncasecmp(const std::uint32_t *a, const std::uint32_t *b, std::size_t n);
// First of the n elements of s equal to c (ucstrncasechr: equal in lower case), or NULL.
std::uint32_t *ucstrnchr(const std::uint32_t *s, std::size_t n, std::uint32_t c);
std::uint32_t *ucstrncasechr(const std::uint32_t *s, std::size_t n, std::uint32_t c);
// Replaces each of the n elements of s by its upper-case mapping; returns s.
std::uint32_t *ucstr2upper(std::uint32_t *s, std::size_t n);
