// vdsadd: loads LDIF entries into one database through its type's tool slots. Each record is
// read, parsed, checked against the database, the schema and (when asked) the value rules,
// given the operational attributes a server-side add gives, and stored. With more than one
// tool thread the next record is read and checked in a thread of its own, one record ahead.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/run_mode.h"
#include "base/thread_settings.h"
#include "core/backend.h"
#include "core/backend_checks.h"
#include "core/timestamp.h"
#include "memory/memory.h"
#include "model/entry.h"
#include "model/entry_ldif.h"
#include "schema/internal_schema.h"
#include "tools/tool_checks.h"
#include "tools/tools.h"
#include "vds/ldap_server.h"
#include "vds/util.h"

namespace {

constexpr char kProgname[] = "vdsadd";
constexpr std::size_t kTextSize = 256;

struct AddRecord {
  Entry *ar_e = nullptr;
  std::uint64_t ar_lineno = 0;
  std::uint64_t ar_nextline = 0;
};

enum RecordResult { kRecordRefused = -2, kReadError = -1, kEndOfInput = 0, kRecordReady = 1 };

// What one run keeps beside tool_globals.
struct AddRun {
  char *buf = nullptr;
  int size = 0;
  int value_check = 1;
  bool meter_enabled = false;
  ProgressMeter meter{};
  unsigned long last_sid = VDS_TOOL_NO_SID;
  char csnbuf[VDS_TOOL_CSN_BUF] = {};
  OperationHeader hdr{};
  Operation op{};
  char textbuf[kTextSize] = {};
  unsigned long nextline = 0;  // the reader's line counter
};

AddRun run;

// The hand-over slot between the reader thread and the main thread.
struct ReaderSlot {
  std::mutex reader_mutex;
  std::condition_variable reader_cond;
  AddRecord rec;
  int rc = 0;
  std::atomic<int> ready{0};
  bool reader_stop = false;
  bool reader_enabled = false;
  std::thread reader;
};

ReaderSlot slot;

const char *first_suffix(BackendDB *be) {
  return be != nullptr && be->be_suffix != nullptr && be->be_suffix[0].bv_val != nullptr
             ? be->be_suffix[0].bv_val
             : "";
}

// The hint after a "not configured to hold" or "empty dn" message: the database that would
// hold the entry, or (for the first, when none would) that none does.
void print_hint(berval *ndn, bool say_none) {
  BackendDB *other = select_backend(ndn, tg->tg_glued_context);
  if (other != nullptr && other != tg->tg_be) {
    std::fprintf(stderr, "; did you mean to use database #%d (%s)?", backend_num(other),
                 first_suffix(other));
  } else if (say_none) {
    std::fprintf(stderr, "; no database configured for that naming context");
  }
}

// Adds, each only when missing, the attributes a server-side add gives.
void add_operational(Entry *e) {
  std::time_t now = std::time(nullptr);
  ldap_pvt_csnstr(run.csnbuf, sizeof run.csnbuf, tg->tg_csn_sid, 0);
  berval csn{std::strlen(run.csnbuf), run.csnbuf};
  char timebuf[32];
  berval timestamp{sizeof timebuf, timebuf};
  vds_timestamp(&now, &timestamp);

  BackendDB *be = tg->tg_be;
  berval name{0, const_cast<char *>("")}, nname{0, const_cast<char *>("")};
  if (be->be_rootndn.bv_len != 0) {
    name = be->be_rootdn;
    nname = be->be_rootndn;
  }
  const bool missing_uuid = attr_find(e->e_attrs, vds_schema.si_ad_entryUUID) == nullptr;
  const bool missing_csn = attr_find(e->e_attrs, vds_schema.si_ad_entryCSN) == nullptr;
  if (missing_uuid) {
    char uuid[40];
    berval u{lutil_uuidstr(uuid, sizeof uuid), uuid};
    attr_merge_normalize_one(e, vds_schema.si_ad_entryUUID, &u, nullptr);
  }
  auto add_missing = [e](AttributeDescription *ad, berval *val, berval *nval) {
    if (attr_find(e->e_attrs, ad) == nullptr) attr_merge_one(e, ad, val, nval);
  };
  add_missing(vds_schema.si_ad_creatorsName, &name, &nname);
  add_missing(vds_schema.si_ad_createTimestamp, &timestamp, nullptr);
  add_missing(vds_schema.si_ad_entryCSN, &csn, nullptr);
  add_missing(vds_schema.si_ad_modifiersName, &name, &nname);
  add_missing(vds_schema.si_ad_modifyTimestamp, &timestamp, nullptr);

  if ((be->be_flags & VDS_DBFLAG_SINGLE_SHADOW) != 0 && (missing_uuid || missing_csn)) {
    vds_log(VDS_LOG_ANY, "%s: warning, missing attrs %s%s%s from entry dn=\"%s\"\n", kProgname,
            missing_uuid ? "entryUUID" : "", missing_uuid && missing_csn ? "," : "",
            missing_csn ? "entryCSN" : "", e->e_name.bv_val);
  }
  run.last_sid = vds_tool_update_ctxcsn_check(kProgname, e);
}

long input_position() {
  FILE *fp = tg->tg_ldiffp != nullptr ? tg->tg_ldiffp->li_file : nullptr;
  return fp != nullptr ? std::ftell(fp) : 0;
}

int getrec0(AddRecord *rec) {
  Entry *e = nullptr;
  for (;;) {
    rec->ar_lineno = rec->ar_nextline + 1;
    unsigned long lineno = static_cast<unsigned long>(rec->ar_nextline);
    const int got = ldif_read_record(tg->tg_ldiffp, &lineno, &run.buf, &run.size);
    rec->ar_nextline = lineno;
    if (got < 1) return got < 0 ? kReadError : kEndOfInput;
    if (rec->ar_lineno < tg->tg_jumpline) continue;
    e = str2entry2(run.buf, run.value_check);
    if (run.meter_enabled)
      lutil_meter_update(&run.meter, static_cast<unsigned long>(input_position()), 0);
    break;
  }
  const unsigned long line = static_cast<unsigned long>(rec->ar_lineno);
  if (e == nullptr) {
    std::fprintf(stderr, "%s: could not parse entry (line=%lu)\n", kProgname, line);
    return kRecordRefused;
  }
  BackendDB *be = tg->tg_be;
  if (e->e_nname.bv_len == 0 && be->be_nsuffix != nullptr && be->be_nsuffix[0].bv_len != 0) {
    std::fprintf(stderr, "%s: line %lu: cannot add entry with empty dn=\"%s\"", kProgname, line,
                 e->e_name.bv_val != nullptr ? e->e_name.bv_val : "");
    print_hint(&e->e_nname, false);
    std::fputc('\n', stderr);
    entry_free(e);
    return kRecordRefused;
  }
  if (select_backend(&e->e_nname, tg->tg_glued_context) != be) {
    std::fprintf(stderr, "%s: line %lu: database #%d (%s) not configured to hold \"%s\"",
                 kProgname, line, tg->tg_dbnum, first_suffix(be), e->e_name.bv_val);
    print_hint(&e->e_nname, true);
    std::fputc('\n', stderr);
    entry_free(e);
    return kRecordRefused;
  }
  const char *text = nullptr;
  run.textbuf[0] = '\0';
  if (vds_tool_entry_check(kProgname, &run.op, e, static_cast<int>(line), &text, run.textbuf,
                           sizeof run.textbuf) != LDAP_SUCCESS) {
    entry_free(e);
    return kRecordRefused;
  }
  if ((be->be_flags & VDS_DBFLAG_NOLASTMOD) == 0) add_operational(e);
  rec->ar_e = e;
  return kRecordReady;
}

// The reader: reads one record ahead into the slot and waits until the main thread took it.
void getrec_thr() {
  std::unique_lock<std::mutex> lock(slot.reader_mutex);
  while (!slot.reader_stop) {
    slot.rc = getrec0(&slot.rec);
    slot.ready.store(1, std::memory_order_release);
    slot.reader_cond.wait(lock, [] {
      return slot.ready.load(std::memory_order_acquire) == 0 || slot.reader_stop;
    });
    if (slot.rc == kEndOfInput || slot.rc == kReadError) break;
  }
}

int getrec(AddRecord *rec) {
  if (!slot.reader_enabled) return getrec0(rec);
  while (slot.ready.load(std::memory_order_acquire) == 0) std::this_thread::yield();
  {
    // Taken only once the reader waits on the condition.
    std::lock_guard<std::mutex> lock(slot.reader_mutex);
    *rec = slot.rec;
    slot.rec.ar_e = nullptr;
    const int rc = slot.rc;
    slot.ready.store(0, std::memory_order_release);
    slot.reader_cond.notify_one();
    return rc;
  }
}

void reader_start() {
  slot.reader_enabled = true;
  slot.reader = std::thread(getrec_thr);
}

void reader_stop() {
  if (!slot.reader_enabled) return;
  {
    std::lock_guard<std::mutex> lock(slot.reader_mutex);
    slot.reader_stop = true;
    slot.ready.store(0, std::memory_order_release);
    slot.reader_cond.notify_one();
  }
  slot.reader.join();
  if (slot.rec.ar_e != nullptr) entry_free(slot.rec.ar_e);
  slot.rec.ar_e = nullptr;
  slot.reader_enabled = false;
}

bool supports(BackendType *bi) {
  if (bi->bi_tool_entry_open == nullptr || bi->bi_tool_entry_close == nullptr ||
      bi->bi_tool_entry_put == nullptr)
    return false;
  if (tg->tg_update_ctxcsn != 0 &&
      (bi->bi_tool_dn2id_get == nullptr || bi->bi_tool_entry_get == nullptr ||
       bi->bi_tool_entry_modify == nullptr))
    return false;
  return true;
}

void meter_start() {
  if (!run.meter_enabled || vds_debug != VDS_LOG_NONE) {
    run.meter_enabled = false;
    return;
  }
  struct stat st;
  FILE *fp = tg->tg_ldiffp != nullptr ? tg->tg_ldiffp->li_file : nullptr;
  if (fp == nullptr || fstat(fileno(fp), &st) != 0 || !S_ISREG(st.st_mode) ||
      lutil_meter_open(&run.meter, &lutil_meter_text_display, &lutil_meter_linear_estimator,
                       static_cast<unsigned long>(st.st_size)) != 0)
    run.meter_enabled = false;
}

// The main loop: 0, or 1 when a store failed or the input ended in an error.
int load(BackendType *bi) {
  int rc = 0;
  AddRecord rec;
  Entry *previous = nullptr;
  char textbuf[kTextSize];
  int got = 0;
  for (;;) {
    got = getrec(&rec);
    if (got == kRecordReady) {
      Entry *e = rec.ar_e;
      rec.ar_e = nullptr;
      if (tg->tg_dryrun == 0) {
        textbuf[0] = '\0';
        berval text{sizeof textbuf, textbuf};
        const ID id = bi->bi_tool_entry_put(tg->tg_be, e, &text);
        if (id == NOID) {
          std::fprintf(stderr, "%s: could not add entry dn=\"%s\" (line=%lu): %s\n", kProgname,
                       e->e_name.bv_val, static_cast<unsigned long>(rec.ar_lineno), textbuf);
          rc = 1;
          if (previous != nullptr) entry_free(previous);
          previous = e;
          if (tg->tg_continue == 0) break;
          continue;
        }
        if (tg->tg_verbose != 0)
          std::fprintf(stderr, "added: \"%s\" (%08lx)\n", e->e_name.bv_val,
                       static_cast<unsigned long>(id));
      } else if (tg->tg_verbose != 0) {
        std::fprintf(stderr, "added: \"%s\"\n", e->e_name.bv_val);
      }
      // The entry handed to the backend lives until the next one has been handled.
      if (previous != nullptr) entry_free(previous);
      previous = e;
      continue;
    }
    if (got == kRecordRefused && tg->tg_continue != 0) continue;
    break;
  }
  reader_stop();
  if (previous != nullptr) entry_free(previous);
  if (got < 0) rc = 1;
  return rc;
}

}  // namespace

int vdsadd(int argc, char **argv) {
  tg->tg_csn_sid = 0;
  run.meter_enabled = isatty(STDERR_FILENO) != 0;
  vds_tool_init(kProgname, VDSADD, argc, argv);

  BackendDB *be = tg->tg_be;
  BackendType *bi = be->be_info;
  if (!supports(bi)) {
    std::fprintf(stderr, "%s: database doesn't support necessary operations.\n", kProgname);
    if (tg->tg_dryrun == 0) return 1;
    std::fprintf(stderr, "\t(dry) continuing...\n");
  }

  run.value_check = (vdsMode & VDS_TOOL_QUICK) != 0 ? 0 : 1;
  if ((vdsMode & VDS_TOOL_QUICK) != 0 && (vdsMode & VDS_TOOL_VALUE_CHECK) != 0) {
    std::fprintf(stderr, "%s: value-check incompatible with quick mode; disabled.\n", kProgname);
    vdsMode &= ~VDS_TOOL_VALUE_CHECK;
  }
  if ((vdsMode & VDS_TOOL_NO_SCHEMA_CHECK) == 0) be->be_flags &= ~VDS_DBFLAG_NO_SCHEMA_CHECK;

  if (tg->tg_dryrun == 0 && bi->bi_tool_entry_open(be, 1) != 0) {
    std::fprintf(stderr, "%s: could not open database.\n", kProgname);
    return 1;
  }
  vds_tool_update_ctxcsn_init();
  run.hdr.oh_tmp_mfuncs = &ch_mfuncs;
  run.hdr.oh_protocol = LDAP_VERSION3;
  run.op.o_hdr = &run.hdr;
  run.op.o_bd = be;

  meter_start();
  if (vds_tool_thread_max > 1) reader_start();

  int rc = load(bi);

  if (run.meter_enabled) {
    lutil_meter_update(&run.meter, static_cast<unsigned long>(input_position()), 1);
    lutil_meter_close(&run.meter);
  }
  if (rc == 0) {
    char textbuf[kTextSize] = {};
    berval text{sizeof textbuf, textbuf};
    rc = vds_tool_update_ctxcsn(kProgname, run.last_sid, &text);
  }
  ber_memfree(run.buf);
  run.buf = nullptr;
  if (tg->tg_dryrun == 0) {
    if (run.meter_enabled) std::fprintf(stderr, "Closing DB...");
    if (bi->bi_tool_entry_close(be) != 0) rc = 1;
    if (bi->bi_tool_sync != nullptr) bi->bi_tool_sync(be);
    if (run.meter_enabled) std::fputc('\n', stderr);
  }
  if (vds_tool_destroy() != 0) rc = 1;
  return rc;
}
