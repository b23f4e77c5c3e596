// cn=Operations,cn=Monitor (operations initiated and completed, by type and in all) and
// cn=Statistics,cn=Monitor (bytes, PDUs, entries and referrals sent): the server's counters
// summed over the global block and every thread's block, 64 bits wide, when an entry is read.
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <iterator>

#include "backends/monitor/monitor.h"
#include "core/counters.h"
#include "base/log.h"
#include "memory/memory.h"
#include "model/dn.h"

namespace {

// Ties a fixed RDN to its normalized form. A row's index also selects the counter, so a row's
// place in its table matters.
struct CounterRow {
  const char *rdn;
  berval nrdn;  // filled at open, freed at destroy
};

// Row i reads st_initiated_by_op[i] and st_completed_by_op[i], so the order has to follow the
// server's operation indexes.
CounterRow monitor_op[] = {
    {"cn=Bind", {}},   {"cn=Unbind", {}}, {"cn=Search", {}}, {"cn=Compare", {}},
    {"cn=Modify", {}}, {"cn=Modrdn", {}}, {"cn=Add", {}},    {"cn=Delete", {}},
    {"cn=Abandon", {}}, {"cn=Extended", {}},
};
// Checks the number of rows only; two rows in swapped places would still compile and show each
// other's figures.
static_assert(std::size(monitor_op) == VDS_OP_LAST);

// The order matches the figures array in monitor_subsys_sent_update: "cn=Entries" is row 2 and
// reads st_entries.
CounterRow monitor_sent[] = {{"cn=Bytes", {}}, {"cn=PDU", {}}, {"cn=Entries", {}},
                             {"cn=Referrals", {}}};

const berval kOperations = BER_BVC("cn=operations");

// The figure summed over the global block and the chain, each block read under its mutex.
std::uint64_t sum_counters(const std::function<std::uint64_t(StatCounters *)> &figure) {
  // The global mutex is held for the whole walk, while each thread's block is locked just for its
  // own turn. Code that takes both must take the global one first, or it can deadlock with this.
  // Blocks are read one after another, so the sum is no snapshot of one instant. With 5 in the
  // global block and 3 and 4 in two threads' blocks, the result is 12.
  MutexLock global(&vds_counters.st_mutex);
  std::uint64_t sum = figure(&vds_counters);
  for (StatCounters *sc = vds_counters.st_next; sc != nullptr; sc = sc->st_next) {
    MutexLock lock(&sc->st_mutex);
    sum += figure(sc);
  }
  return sum;
}

int find_row(CounterRow *rows, std::size_t n, const Entry *e) {
  // Rows whose normalized RDN hasn't been filled in, or has been freed, are passed over, so their
  // null pointer never reaches the comparison.
  for (std::size_t i = 0; i < n; ++i)
    if (rows[i].nrdn.bv_val != nullptr && monitor_rdn_is(e, rows[i].nrdn))
      return static_cast<int>(i);
  return -1;
}

void show(Reply *rs, Entry *e, AttributeDescription *ad, std::uint64_t n) {
  // The largest 64-bit value has 20 digits, which with the terminator fills the buffer exactly.
  char text[21];
  std::snprintf(text, sizeof text, "%" PRIu64, n);
  // The return value is dropped because a failure is already recorded in the reply.
  monitor_replace_first(rs, e, ad, text);
}

int monitor_subsys_ops_update(Operation *, Reply *rs, Entry *e) {
  MonitorInfo *mi = &monitor_db_info;
  std::uint64_t initiated = 0, completed = 0;
  // The container shows totals over all operation types, and each child only its own type.
  if (monitor_rdn_is(e, kOperations)) {
    initiated = sum_counters([](StatCounters *sc) {
      std::uint64_t n = 0;
      for (int i = 0; i < VDS_OP_LAST; ++i) n += vds_count_read(sc->st_initiated_by_op[i]);
      return n;
    });
    // This is a second walk with its own locking, so operations may finish between the two sums.
    completed = sum_counters([](StatCounters *sc) {
      std::uint64_t n = 0;
      for (int i = 0; i < VDS_OP_LAST; ++i) n += vds_count_read(sc->st_completed_by_op[i]);
      return n;
    });
  } else {
    const int i = find_row(monitor_op, std::size(monitor_op), e);
    if (i < 0) return 0;
    initiated = sum_counters(
        [i](StatCounters *sc) { return vds_count_read(sc->st_initiated_by_op[i]); });
    completed = sum_counters(
        [i](StatCounters *sc) { return vds_count_read(sc->st_completed_by_op[i]); });
  }
  show(rs, e, mi->mon_ad_monitorOpInitiated, initiated);
  show(rs, e, mi->mon_ad_monitorOpCompleted, completed);
  return RESULT_CONTINUE;
}

int monitor_subsys_sent_update(Operation *, Reply *rs, Entry *e) {
  const int i = find_row(monitor_sent, std::size(monitor_sent), e);
  // The container isn't in the table, so reading it changes nothing.
  if (i < 0) return RESULT_CONTINUE;
  const std::uint64_t n = sum_counters([i](StatCounters *sc) {
    // The array is rebuilt for each block, since it points into the block passed in; i picks the
    // same field from each.
    std::uint64_t *figures[] = {&sc->st_bytes, &sc->st_pdus, &sc->st_entries, &sc->st_refs};
    return vds_count_read(*figures[i]);
  });
  show(rs, e, monitor_db_info.mon_ad_monitorCounter, n);
  return RESULT_CONTINUE;
}

void free_rows(CounterRow *rows, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    ch_free(rows[i].nrdn.bv_val);
    // Clearing the row makes find_row skip it and lets monitor_keep_rdn fill it again at a later
    // open without freeing the old copy twice.
    rows[i].nrdn = berval{0, nullptr};
  }
}

int monitor_subsys_ops_destroy(BackendDB *, MonitorSubsystem *) {
  free_rows(monitor_op, std::size(monitor_op));
  return 0;
}

int monitor_subsys_sent_destroy(BackendDB *, MonitorSubsystem *) {
  free_rows(monitor_sent, std::size(monitor_sent));
  return 0;
}

// Builds one child per row with each attribute at "0", remembering the rows' normalized RDNs.
int build_rows(MonitorChildren &children, CounterRow *rows, std::size_t n, ObjectClass *oc,
               std::initializer_list<AttributeDescription *> ads, const char *prefix,
               const MonitorSubsystem *ms) {
  berval zero = BER_BVC("0");
  for (std::size_t i = 0; i < n; ++i) {
    Entry *e = children.stub(rows[i].rdn, oc);
    if (e == nullptr) {
      vds_log(VDS_LOG_ANY, "%s: unable to create entry \"%s,%s\"\n", prefix, rows[i].rdn,
              ms->ms_ndn.bv_val);
      return -1;
    }
    // The zeros are needed, not just shown: monitor_replace_first reports LDAP_OTHER when the
    // attribute has no first value to replace.
    for (AttributeDescription *ad : ads) attr_merge_normalize_one(e, ad, &zero, nullptr);
    // The RDN is copied before add(), which frees the entry when it fails. Copies kept before a
    // failure stay in the table until free_rows runs.
    monitor_keep_rdn(e, &rows[i].nrdn);
    if (children.add(e) != 0) {
      vds_log(VDS_LOG_ANY, "%s: unable to add entry \"%s,%s\"\n", prefix, rows[i].rdn,
              ms->ms_ndn.bv_val);
      return -1;
    }
  }
  return 0;
}

}  // namespace

int monitor_subsys_ops_init(BackendDB *, MonitorSubsystem *ms) {
  MonitorInfo *mi = &monitor_db_info;
  ms->ms_destroy = monitor_subsys_ops_destroy;
  ms->ms_update = monitor_subsys_ops_update;
  MonitorChildren children(ms);
  if (!children.ok()) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_ops_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    return -1;
  }
  berval zero = BER_BVC("0");
  // monitor_subsys_ops_update writes totals into the container as well, so it needs both
  // attributes from the start.
  attr_merge_normalize_one(children.container(), mi->mon_ad_monitorOpInitiated, &zero, nullptr);
  attr_merge_normalize_one(children.container(), mi->mon_ad_monitorOpCompleted, &zero, nullptr);
  return build_rows(children, monitor_op, std::size(monitor_op), mi->mon_oc_monitorOperation,
                    {mi->mon_ad_monitorOpInitiated, mi->mon_ad_monitorOpCompleted},
                    "monitor_subsys_ops_init", ms);
}

int monitor_subsys_sent_init(BackendDB *, MonitorSubsystem *ms) {
  MonitorInfo *mi = &monitor_db_info;
  ms->ms_destroy = monitor_subsys_sent_destroy;
  ms->ms_update = monitor_subsys_sent_update;
  MonitorChildren children(ms);
  if (!children.ok()) {
    vds_log(VDS_LOG_ANY, "monitor_subsys_sent_init: unable to get entry \"%s\"\n",
            ms->ms_ndn.bv_val);
    return -1;
  }
  // Only the children get a counter; the container needs none, because the update function leaves
  // it alone.
  return build_rows(children, monitor_sent, std::size(monitor_sent),
                    mi->mon_oc_monitorCounterObject, {mi->mon_ad_monitorCounter},
                    "monitor_subsys_sent_init", ms);
}
