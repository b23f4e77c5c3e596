// The BER library: byte strings (berval) and the memory functions with their allocator hooks,
// the BER encoder and decoder driven by format strings, the protocol data unit reader and
// writer, socket buffers built as stacks of I/O layers, and the server's debug-line writer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Assertions ----------------------------------------------------------------------------

// Program invariants of every library and of the server, checked in every build: a failure
// prints "file:line: assertion failed: expression" on standard error and aborts. Input from a
// peer, a file or a caller never reaches one; it gets an error code.
#define BER_ASSERT(expr) ((expr) ? (void)0 : ber_pvt_assert_fail(#expr, __FILE__, __LINE__))
[[noreturn]] void ber_pvt_assert_fail(const char *expr, const char *file, int line);

// ---- Basic types ---------------------------------------------------------------------------

typedef std::uint64_t ber_tag_t;   // identifier bytes packed big-endian, -1 = none/default
typedef std::uint64_t ber_len_t;
typedef std::int64_t ber_slen_t;
typedef std::int32_t ber_int_t;
typedef std::uint32_t ber_uint_t;

// The universal value: bv_len bytes at bv_val. A NULL bv_val holds no value; every value the
// library copies or allocates carries a NUL behind its bv_len bytes.
struct berval {
  ber_len_t bv_len;
  char *bv_val;
};

// An array of berval records ended by one whose bv_val is NULL.
typedef berval *BervalArray;
// An array of pointers to separately allocated berval records, ended by a NULL pointer.
typedef berval **BervalVector;

#define BER_BVISNULL(bv) ((bv)->bv_val == NULL)
#define BER_BVISEMPTY(bv) ((bv)->bv_len == 0)
#define BER_BVZERO(bv) ((void)((bv)->bv_len = 0, (bv)->bv_val = NULL))
#define BER_BVNULL {0, NULL}
#define BER_BVC(s) {sizeof(s) - 1, const_cast<char *>(s)}
#define BER_BVSTR(bv, s) ((void)((bv)->bv_len = sizeof(s) - 1, (bv)->bv_val = const_cast<char *>(s)))

// ---- Tags, options and levels --------------------------------------------------------------

#define LBER_ERROR (static_cast<ber_tag_t>(-1))
#define LBER_DEFAULT (static_cast<ber_tag_t>(-1))

#define LBER_BOOLEAN (static_cast<ber_tag_t>(0x01))
#define LBER_INTEGER (static_cast<ber_tag_t>(0x02))
#define LBER_BITSTRING (static_cast<ber_tag_t>(0x03))
#define LBER_OCTETSTRING (static_cast<ber_tag_t>(0x04))
#define LBER_NULL (static_cast<ber_tag_t>(0x05))
#define LBER_ENUMERATED (static_cast<ber_tag_t>(0x0a))
#define LBER_SEQUENCE (static_cast<ber_tag_t>(0x30))
#define LBER_SET (static_cast<ber_tag_t>(0x31))

// Element option bits.
#define LBER_USE_DER 0x01

// What an element holds, in bits 0x0f00 of its options, so that its dumps hide the secrets in
// it (passwords and SASL credentials show as "**"). ber_get_next marks the elements it fills;
// an element told nothing is taken for an LDAPMessage when it begins like one. A decoder of a
// password-modify value sets the value's kind (ber_set_option with LBER_OPT_BER_OPTIONS)
// before it calls ber_scanf.
#define LBER_HOLDS_MASK 0x0f00
#define LBER_HOLDS_MESSAGE_BODY 0x0100      // the contents of an LDAPMessage
#define LBER_HOLDS_PASSWD_REQUEST 0x0200    // a password-modify request value
#define LBER_HOLDS_PASSWD_RESPONSE 0x0300   // a password-modify response value

// Valid marks of an element and of a socket buffer.
#define LBER_VALID_BERELEMENT 0x2
#define LBER_VALID(ber) ((ber)->ber_valid == LBER_VALID_BERELEMENT)
#define LBER_VALID_SOCKBUF 0x3
#define SOCKBUF_VALID(sb) ((sb)->sb_valid == LBER_VALID_SOCKBUF)

// Options of ber_get_option and ber_set_option.
#define LBER_OPT_BER_OPTIONS 0x01
#define LBER_OPT_BER_DEBUG 0x02
#define LBER_OPT_BER_REMAINING_BYTES 0x03
#define LBER_OPT_BER_TOTAL_BYTES 0x04
#define LBER_OPT_BER_BYTES_TO_WRITE 0x05
#define LBER_OPT_BER_MEMCTX 0x06
#define LBER_OPT_DEBUG_LEVEL LBER_OPT_BER_DEBUG
#define LBER_OPT_LOG_PRINT_FN 0x8001
#define LBER_OPT_MEMORY_FNS 0x8002
#define LBER_OPT_LOG_PRINT_FILE 0x8004
#define LBER_OPT_MEMORY_INUSE 0x8005
#define LBER_OPT_LOG_PROC 0x8006

// Values of the BER error number.
#define LBER_ERROR_PARAM 0x1
#define LBER_ERROR_MEMORY 0x2

// Log level bits used by the library; -1 marks texts shown whenever any debugging is on.
#define LBER_DEBUG_TRACE 0x0001
#define LBER_DEBUG_PACKETS 0x0002
#define LBER_DEBUG_CONNS 0x0008
#define LBER_DEBUG_BER 0x0010
#define LBER_DEBUG_ANY (-1)

// String options of ber_get_stringbv.
#define LBER_BV_ALLOC 0x01    // copy the value into a new block
#define LBER_BV_NOTERM 0x02   // write no NUL behind the value
#define LBER_BV_STRING 0x04   // refuse a zero byte anywhere but in the last byte

// ---- Memory functions ----------------------------------------------------------------------

// Allocator hooks, called with the memory context as last argument whenever a context is given.
typedef void *(BER_MEMALLOC_FN)(ber_len_t size, void *ctx);
typedef void *(BER_MEMCALLOC_FN)(ber_len_t count, ber_len_t size, void *ctx);
typedef void *(BER_MEMREALLOC_FN)(void *block, ber_len_t size, void *ctx);
typedef void(BER_MEMFREE_FN)(void *block, void *ctx);

struct BerMemoryFunctions {
  BER_MEMALLOC_FN *bmf_malloc;
  BER_MEMCALLOC_FN *bmf_calloc;
  BER_MEMREALLOC_FN *bmf_realloc;
  BER_MEMFREE_FN *bmf_free;
};

// Size 0 gives NULL without touching the error number; a failed allocation sets it to 2.
// Blocks are freed with the context they were allocated with.
void *ber_memalloc_x(ber_len_t size, void *ctx);
void *ber_memalloc(ber_len_t size);
// A zero count or size gives NULL.
void *ber_memcalloc_x(ber_len_t count, ber_len_t size, void *ctx);
void *ber_memcalloc(ber_len_t count, ber_len_t size);
// No block allocates; size 0 frees and gives NULL; on failure the old block stays valid.
void *ber_memrealloc_x(void *block, ber_len_t size, void *ctx);
void *ber_memrealloc(void *block, ber_len_t size);
// NULL is ignored.
void ber_memfree_x(void *block, void *ctx);
void ber_memfree(void *block);
// Frees every block of a NULL-terminated pointer vector, then the vector.
void ber_memvfree_x(void **vector, void *ctx);
void ber_memvfree(void **vector);

// Frees the value, then the record.
void ber_bvfree_x(berval *bv, void *ctx);
void ber_bvfree(berval *bv);
// Frees every berval (value and record), last first, then the vector.
void ber_bvecfree_x(BervalVector vector, void *ctx);
void ber_bvecfree(BervalVector vector);
// Appends a pointer to the vector; returns the new count, the current count when bv is NULL,
// -1 on failure (vector unchanged).
int ber_bvecadd_x(BervalVector *vector, berval *bv, void *ctx);
int ber_bvecadd(BervalVector *vector, berval *bv);

// Deep copy into dst (allocated in ctx when NULL); returns dst or NULL.
berval *ber_dupbv_x(berval *dst, const berval *src, void *ctx);
berval *ber_dupbv(berval *dst, const berval *src);
// A new berval holding a copy of src, released with ber_bvfree.
berval *ber_bvdup(const berval *src);
// A berval from a string (len 0 measures it) or from len bytes; with dup the value is copied
// into a new NUL-terminated block, otherwise bv_val points at the caller's bytes.
berval *ber_str2bv_x(const char *s, ber_len_t len, int dup, berval *bv, void *ctx);
berval *ber_str2bv(const char *s, ber_len_t len, int dup, berval *bv);
berval *ber_mem2bv_x(const char *s, ber_len_t len, int dup, berval *bv, void *ctx);
berval *ber_mem2bv(const char *s, ber_len_t len, int dup, berval *bv);
char *ber_strdup_x(const char *s, void *ctx);
char *ber_strdup(const char *s);
ber_len_t ber_strnlen(const char *s, ber_len_t len);
char *ber_strndup_x(const char *s, ber_len_t len, void *ctx);
char *ber_strndup(const char *s, ber_len_t len);
// Replaces dst's value with a copy of src's, reusing dst's storage when it is large enough.
// When memory runs out dst keeps its old value and the error number is set to 2.
berval *ber_bvreplace_x(berval *dst, const berval *src, void *ctx);
berval *ber_bvreplace(berval *dst, const berval *src);

// Frees every value (last first), then the array.
void ber_bvarray_free_x(BervalArray array, void *ctx);
void ber_bvarray_free(BervalArray array);
// Appends a berval, taking over its value; returns the new count, the current count when bv is
// NULL, -1 on failure (array unchanged).
int ber_bvarray_add_x(BervalArray *array, berval *bv, void *ctx);
int ber_bvarray_add(BervalArray *array, berval *bv);
// Deep copy of an array; an empty array gives NULL. 0, or -1 with *dst untouched.
int ber_bvarray_dup_x(BervalArray *dst, BervalArray src, void *ctx);

// ---- Error number, options and log output -------------------------------------------------

// The process-wide BER error number (1 bad parameter, 2 out of memory), informational only.
int *ber_errno_addr(void);
#define ber_errno (*(ber_errno_addr)())
// When set, gives the address of the error number instead of the library's own.
extern int *(*ber_int_errno_fn)(void);

typedef void(BER_LOG_PRINT_FN)(const char *text);
typedef void(BER_LOG_FN)(FILE *file, const char *subsystem, int level, const char *fmt,
                         va_list args);

// The function that prints one finished log text; ber_error_print unless replaced.
extern BER_LOG_PRINT_FN *ber_pvt_log_print;

// Writes the text to the BER log file (standard error when none is set) and to standard error.
void ber_error_print(const char *text);
// Formats (at most 1022 characters) and prints when level & mask is non-zero: 1, else 0.
int ber_pvt_log_printf(int level, int mask, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Hands the text to the log procedure when one is installed, else prints it when the global
// debug mask has the BER bit. Returns 1.
int ber_pvt_log_output(const char *subsystem, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Hex dump of the bytes, 16 per line, through the print function; it shows every byte.
void ber_bprint(const char *data, ber_len_t len);
int ber_log_bprint(int level, int mask, const char *data, ber_len_t len);

struct BerElement;
// Reads (writes) an option of an element, or a global one when ber is NULL: 0, or -1 with the
// error number set to 1.
int ber_get_option(const BerElement *ber, int option, void *out);
int ber_set_option(BerElement *ber, int option, const void *value);

// ---- Elements and the encoder --------------------------------------------------------------

// The buffer in which encodings are built and read.
struct BerElement {
  short ber_valid;              // LBER_VALID_BERELEMENT while usable
  unsigned short ber_options;   // LBER_USE_DER
  int ber_debug;                // debug mask
  ber_tag_t ber_tag;            // next tag to write, first byte of the next element, PDU tag
  ber_len_t ber_len;            // offset of the innermost open length area, or PDU length
  ber_tag_t ber_usertag;        // set by a "!" callback to keep ber_tag for the next letter
  char *ber_buf;                // start of the buffer
  char *ber_ptr;                // read position, or write position with nothing open
  char *ber_end;                // end of the buffer (writing) or of the data (reading)
  char *ber_sos_ptr;            // write position while a SEQUENCE or SET is open
  char *ber_rwptr;              // position of a partly read or written unit
  void *ber_memctx;             // memory context of the buffer and of decoded results
  char ber_header[9];           // identifier and length bytes of a unit being read
};

// A new element from the system allocator; NULL when memory runs out.
BerElement *ber_alloc_t(int options);
BerElement *ber_alloc(void);
BerElement *der_alloc(void);
// Makes a caller-owned element usable, reading (or writing over) bv's bytes in place when bv
// is given.
void ber_init2(BerElement *ber, berval *bv, int options);
void ber_init_w_nullc(BerElement *ber, int options);
// Frees the buffer in the element's memory context and marks the element invalid.
void ber_free_buf(BerElement *ber);
// Frees the element, and its buffer when freebuf is non-zero; NULL is ignored.
void ber_free(BerElement *ber, int freebuf);
// Makes room for at least len more bytes: 0 or -1.
int ber_realloc(BerElement *ber, ber_len_t len);
// Appends bytes; returns len or -1 (also for a non-zero fourth argument).
int ber_write(BerElement *ber, const char *buf, ber_len_t len, int zero);

// Writers: the tag LBER_DEFAULT selects the type's own; each returns the bytes written or -1.
int ber_put_int(BerElement *ber, ber_int_t num, ber_tag_t tag);
int ber_put_enum(BerElement *ber, ber_int_t num, ber_tag_t tag);
int ber_put_boolean(BerElement *ber, ber_int_t value, ber_tag_t tag);
int ber_put_null(BerElement *ber, ber_tag_t tag);
int ber_put_ostring(BerElement *ber, const char *str, ber_len_t len, ber_tag_t tag);
int ber_put_string(BerElement *ber, const char *str, ber_tag_t tag);
int ber_put_berval(BerElement *ber, const berval *bv, ber_tag_t tag);
int ber_put_bitstring(BerElement *ber, const char *str, ber_len_t bitlen, ber_tag_t tag);
// Opening returns 0 or -1.
int ber_start_seq(BerElement *ber, ber_tag_t tag);
int ber_start_set(BerElement *ber, ber_tag_t tag);
// Closing a SEQUENCE or SET writes its length: the shortest form under DER, otherwise always
// five bytes, so the length area reserved at open time never has to move. Returns the size of
// the closed element or -1.
int ber_put_seq(BerElement *ber);
int ber_put_set(BerElement *ber);

// Callback of the "!" letter of ber_printf.
typedef int BEREncodeCallback(BerElement *ber, void *arg);
// Encodes by format letters; returns the last letter's result, 0 for an empty format, -1 at
// the first failure. Arguments are C varargs: lengths ("o", "B", "X") are ber_len_t and the
// tag of "t" is a ber_tag_t, so constants must be passed with those types.
int ber_printf(BerElement *ber, const char *fmt, ...);

// The encoding as a berval: a NUL-terminated copy in the element's context when alloc is
// non-zero, otherwise the element's own buffer (the caller then owns it). 0 or -1.
int ber_flatten2(BerElement *ber, berval *bv, int alloc);
// A newly allocated berval holding a copy of the encoding. 0 or -1.
int ber_flatten(BerElement *ber, berval **bvp);
// Dotted OID text to BER content bytes; out supplies the buffer and its capacity in bv_len,
// and gets the number of bytes written. 0 or -1.
int ber_encode_oid(berval *in, berval *out);

// Element dumps through the print function; inout 1 dumps what remains to be read, anything
// else what has been written. The secrets of what the element holds (LBER_HOLDS_*) are hidden.
void ber_dump(BerElement *ber, int inout);
int ber_log_dump(int level, int mask, BerElement *ber, int inout);
int ber_log_sos_dump(int level, int mask, void *sos);
void ber_sos_dump(void *sos);

// ---- Decoder -------------------------------------------------------------------------------
// Every tag-returning reader returns LBER_ERROR on failure.

ber_tag_t ber_get_tag(BerElement *ber);
ber_tag_t ber_peek_element(const BerElement *ber, berval *bv);
ber_tag_t ber_skip_element(BerElement *ber, berval *bv);
ber_tag_t ber_peek_tag(BerElement *ber, ber_len_t *len);
ber_tag_t ber_skip_tag(BerElement *ber, ber_len_t *len);
ber_tag_t ber_get_int(BerElement *ber, ber_int_t *num);
ber_tag_t ber_get_enum(BerElement *ber, ber_int_t *num);
ber_tag_t ber_get_boolean(BerElement *ber, ber_int_t *value);
ber_tag_t ber_get_null(BerElement *ber);
// Copies the value and a NUL into buf; *len gives the capacity and receives the length.
ber_tag_t ber_get_stringb(BerElement *ber, char *buf, ber_len_t *len);
// Reads an OCTET STRING with the LBER_BV_* options; copies are allocated in the element's
// memory context.
ber_tag_t ber_get_stringbv(BerElement *ber, berval *bv, int options);
// As ber_get_stringbv, but an empty value gives a NULL bv_val.
ber_tag_t ber_get_stringbv_null(BerElement *ber, berval *bv, int options);
ber_tag_t ber_get_stringa(BerElement *ber, char **str);
ber_tag_t ber_get_stringa_null(BerElement *ber, char **str);
// A newly allocated berval holding a copy of the value.
ber_tag_t ber_get_stringal(BerElement *ber, berval **bv);
// A BIT STRING's data bytes copied into a new block, with its length in bits.
ber_tag_t ber_get_bitstringa(BerElement *ber, char **buf, ber_len_t *bitlen);
// Member walk: tag = ber_first_element(ber, &len, &last); while tag != LBER_ERROR: read a
// member; tag = ber_next_element(ber, &len, last).
ber_tag_t ber_first_element(BerElement *ber, ber_len_t *len, char **last);
ber_tag_t ber_next_element(BerElement *ber, ber_len_t *len, const char *last);
// OID content bytes to dotted text; out supplies the buffer and its capacity in bv_len, and
// gets the text length. 0 or -1.
int ber_decode_oid(berval *in, berval *out);

// Callback of the "!" letter of ber_scanf; mode 1 asks it to release what it handed out.
typedef int BERDecodeCallback(BerElement *ber, void *data, int mode);
// Decodes by format letters; on failure everything the letters handed out is released again.
// Returns the last letter's result (0 for an empty format) or LBER_ERROR. The offset of "M" is
// passed by value as a ber_len_t. A letter outside the table is a programming error that stops
// the program.
ber_tag_t ber_scanf(BerElement *ber, const char *fmt, ...);

// ---- Socket buffers ------------------------------------------------------------------------

struct Sockbuf;
struct SockbufIODesc;

// The operations of one I/O layer.
struct SockbufIO {
  int (*sbi_setup)(SockbufIODesc *sbiod, void *arg);        // negative: failed; may be empty
  int (*sbi_remove)(SockbufIODesc *sbiod);                  // negative refuses; may be empty
  int (*sbi_ctrl)(SockbufIODesc *sbiod, int opt, void *arg);  // 1 done, 0 not handled, -1
  ber_slen_t (*sbi_read)(SockbufIODesc *sbiod, void *buf, ber_len_t len);
  ber_slen_t (*sbi_write)(SockbufIODesc *sbiod, const void *buf, ber_len_t len);
  int (*sbi_close)(SockbufIODesc *sbiod);                   // may be empty
};

// One installed layer.
struct SockbufIODesc {
  int sbiod_level;
  Sockbuf *sbiod_sb;
  const SockbufIO *sbiod_io;
  void *sbiod_pvt;
  SockbufIODesc *sbiod_next;   // next lower layer
};

// The byte stream of one connection: a stack of layers ordered by descending level.
struct Sockbuf {
  short sb_valid;
  unsigned short sb_options;
  int sb_debug;                     // bit 0x2 turns on the debug layers' logging
  SockbufIODesc *sb_iod;            // top layer
  int sb_fd;                        // -1 when none
  ber_len_t sb_max_incoming;        // largest PDU content accepted, 0 = no limit
  // Set by the TLS layer when its session must read (write) before the call can go on. The
  // thread that reads and the one that writes each set their own, and other threads read them:
  // separate bytes, changed and read as atomics (std::atomic_ref) once threads share the stream.
  unsigned char sb_trans_needs_read;
  unsigned char sb_trans_needs_write;
};

// The growable buffer of the read-ahead, TLS and SASL layers.
struct SockbufBuffer {
  ber_len_t buf_size;
  ber_len_t buf_ptr;   // read position
  ber_len_t buf_end;   // end of data
  char *buf_base;
};

// Layer levels.
#define LBER_SBIOD_LEVEL_PROVIDER 10
#define LBER_SBIOD_LEVEL_TRANSPORT 20
#define LBER_SBIOD_LEVEL_APPLICATION 30
#define LBER_SBIOD_LEVEL_TOP 0x7fffffff

// Options of ber_sockbuf_ctrl; 5 to 9 are passed to the layers.
#define LBER_SB_OPT_GET_FD 1
#define LBER_SB_OPT_SET_FD 2
#define LBER_SB_OPT_HAS_IO 3
#define LBER_SB_OPT_SET_NONBLOCK 4
#define LBER_SB_OPT_GET_SSL 7
#define LBER_SB_OPT_DATA_READY 8
#define LBER_SB_OPT_SET_READAHEAD 9
#define LBER_SB_OPT_DRAIN 10
#define LBER_SB_OPT_NEEDS_READ 11
#define LBER_SB_OPT_NEEDS_WRITE 12
#define LBER_SB_OPT_GET_MAX_INCOMING 13
#define LBER_SB_OPT_SET_MAX_INCOMING 14
#define LBER_SB_OPT_UNBLOCK_READ 15

// The built-in layers: stream socket, plain descriptor, read-ahead and debug. A debug layer
// with nothing but debug and read-ahead layers above it sees the protocol's own bytes: it
// follows the LDAPMessages of each direction through them from its start and hides their
// secrets in its dumps (a stream it cannot follow is hidden from there on). Below a
// transforming layer (TLS, SASL) it shows the bytes as they are.
extern const SockbufIO ber_sockbuf_io_tcp;
extern const SockbufIO ber_sockbuf_io_fd;
extern const SockbufIO ber_sockbuf_io_readahead;
extern const SockbufIO ber_sockbuf_io_debug;

// A new, empty socket buffer (system allocator), or NULL.
Sockbuf *ber_sockbuf_alloc(void);
// Closes every layer, removes them and frees the record.
void ber_sockbuf_free(Sockbuf *sb);
// Pushes a layer below every higher level and above the same or lower levels: 0 or -1.
int ber_sockbuf_add_io(Sockbuf *sb, const SockbufIO *io, int level, void *arg);
// Removes the topmost layer with these operations at this level: 0 (also when none is
// installed), -1 for an empty stack or a refused removal.
int ber_sockbuf_remove_io(Sockbuf *sb, const SockbufIO *io, int level);
int ber_sockbuf_ctrl(Sockbuf *sb, int opt, void *arg);

void ber_int_sb_init(Sockbuf *sb);
int ber_int_sb_close(Sockbuf *sb);
int ber_int_sb_destroy(Sockbuf *sb);
// Read or write through the top layer, retried on EINTR; -1 with errno on failure.
ber_slen_t ber_int_sb_read(Sockbuf *sb, void *buf, ber_len_t len);
ber_slen_t ber_int_sb_write(Sockbuf *sb, const void *buf, ber_len_t len);

int ber_pvt_socket_set_nonblock(int sd, int nb);
void ber_pvt_sb_buf_init(SockbufBuffer *buf);
void ber_pvt_sb_buf_destroy(SockbufBuffer *buf);
// Grows to the smallest power of two of at least 4096 and minsize; above 32 MiB fails: 0 or -1.
int ber_pvt_sb_grow_buffer(SockbufBuffer *buf, ber_len_t minsize);
ber_len_t ber_pvt_sb_copy_out(SockbufBuffer *sbb, char *buf, ber_len_t len);
ber_slen_t ber_pvt_sb_do_write(SockbufIODesc *sbiod, SockbufBuffer *buf_out);

// ---- Element I/O ---------------------------------------------------------------------------

// Flags of ber_flush2.
#define LBER_FLUSH_FREE_ON_SUCCESS 0x1
#define LBER_FLUSH_FREE_ON_ERROR 0x2
#define LBER_FLUSH_FREE_ALWAYS (LBER_FLUSH_FREE_ON_SUCCESS | LBER_FLUSH_FREE_ON_ERROR)

// Reads (part of) one protocol data unit into an element without a buffer. Returns its tag
// once it is complete, with the content length in *len and the element positioned at the
// first content byte and marked LBER_HOLDS_MESSAGE_BODY; otherwise LBER_ERROR with errno
// EWOULDBLOCK (call again), ERANGE (the unit is refused), 0 (end of stream) or the read's own
// errno.
ber_tag_t ber_get_next(Sockbuf *sb, ber_len_t *len, BerElement *ber);
// Writes the element's encoding (one LDAPMessage; its dump hides the message's secrets),
// continuing a partial write: 0, or -1 with errno.
int ber_flush2(Sockbuf *sb, BerElement *ber, int flags);
int ber_flush(Sockbuf *sb, BerElement *ber, int freeit);

ber_slen_t ber_read(BerElement *ber, char *buf, ber_len_t len);
ber_slen_t ber_skip_data(BerElement *ber, ber_len_t len);
// A copy of the record sharing the buffer: only one of the two may be freed with it.
BerElement *ber_dup(BerElement *ber);
// A new element holding a copy of the bytes, ready for reading; NULL on failure.
BerElement *ber_init(berval *bv);
void ber_reset(BerElement *ber, int was_writing);
void ber_rewind(BerElement *ber);
char *ber_start(const BerElement *ber);
int ber_len(const BerElement *ber);
int ber_ptrlen(const BerElement *ber);
int ber_remaining(const BerElement *ber);

// ---- Server debug-line writer --------------------------------------------------------------

// Sets the log file of the debug lines and of the BER log output. Returns 0.
int lutil_debug_file(FILE *file);
// Writes "%08x " (the time) and the message to the log file, when set, and to standard error,
// when level and mask share a bit.
void lutil_debug(int debug, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
