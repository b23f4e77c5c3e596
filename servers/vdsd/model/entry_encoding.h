// The stored entry encoding of the Berkeley DB backends: measuring, writing and reading the
// byte form in which an entry is one value of a database, and the single-block copy of an
// entry that the search-entry sender sizes with the same measure.
//
// Every length and count is a length code: a value below 0x80 is its own byte; otherwise a
// byte 0x80 | n is followed by the value in n bytes, most significant first (the writer uses
// the fewest bytes, at most four). The record: attribute count, value-slot count, DN,
// normalized DN, then per attribute its name, value count, values, and a marker that is 0 when
// the attribute has no normalized values of its own or else the count again followed by them.
// Every string is its length code, its bytes and a 0 byte the length does not count, so that a
// decoded entry points straight into the stored bytes.
#pragma once

#include "model/entry.h"
#include "vds/ber.h"

// What drives a decode; the caller owns it.
struct EncodedEntryHeader {
  // The first eh_nvals * sizeof(berval) bytes are room for the decoder's value slots and the
  // stored bytes follow up to bv_len; the decoded entry takes the buffer as its e_buffer.
  berval eh_buf;
  char *eh_pos;   // just after the two counts, inside the stored bytes
  int eh_nattrs;  // attribute count
  int eh_nvals;   // value-slot count; 0 stands for an empty entry
};

// Writes one length code at *buf and advances it (values of 2^32 and above keep their low four
// bytes).
void entry_putlen(unsigned char **buf, ber_len_t len);
// Reads one length code at *buf and advances it. The caller guarantees the bytes are there.
ber_len_t entry_getlen(unsigned char **buf);

// Measures the entry: with norm set, *plen is exactly what entry_encode writes and the counts are
// its first two fields; with norm clear the normalized DN and normalized values are left out of
// all three numbers.
void entry_partsize(Entry *e, ber_len_t *plen, int *pnattrs, int *pnvals, int norm);
// The size of a single-block copy: the measured length, one Entry, one Attribute per attribute
// and one berval per value slot.
ber_len_t entry_flatsize(Entry *e, int norm);

// Encodes the entry with its normalized forms into a new heap buffer of exactly the measured
// size, which the caller owns: 0.
int entry_encode(Entry *e, struct berval *bv);

// Reads the two counts from the start of eh_buf (which may hold only the first ten or more
// bytes of the record) and sets eh_nattrs, eh_nvals and eh_pos: 0, or 80 (other) when the
// counts run past the bytes given or do not fit an int.
int entry_header(EncodedEntryHeader *eh);
// After entry_header: the DN and/or the normalized DN (one at least), pointing into the stored
// bytes, each followed by its 0 byte: 0, or 80 when the record is inconsistent.
int entry_decode_dn(EncodedEntryHeader *eh, struct berval *dn, struct berval *ndn);
// Builds an entry from a prepared buffer (the stored bytes placed after eh_nvals slots, eh_pos
// moved with them): 0 with *e a pool entry whose strings and value arrays lie in eh_buf (its
// e_buffer; e_id is left 0); the resolution failure of an attribute name; 20 for a duplicate
// value of a sorted type; or 80 when a length or count runs past the bytes or slots that remain,
// a string lacks its 0 byte, a count is 0 or the normalized values do not match the values. On
// failure nothing of the buffer is freed: it stays with the caller. A record whose attribute
// records end early (a name of length 0) gives the attributes decoded so far.
int entry_decode(EncodedEntryHeader *eh, Entry **e);

// A new entry equal to e whose DNs, values and value arrays lie in one heap buffer that it owns
// as e_buffer (released like a decoded entry: DN fields cleared, then the buffer).
Entry *entry_dup_bv(Entry *e);
