// Request handlers for the daemon's tests, in place of the server's request decoders:
//   search  answers with `entries` entries named by the base DN (each with one cn value of
//           `entry_bytes` bytes) and a result whose text is the base DN; a base beginning with
//           "hold" first waits until the gate opens (or, with `hold_after_entries`, waits
//           between its entries and its result), one beginning with "stall" first waits until
//           the stall gate opens, one beginning with "quiet" gets no entries; with
//           `entries_gathered` each entry is named by the base and its ordinal ("base#0", ...),
//           the entries after the first are sent as the search sender sends those of a larger
//           answer, and an abandoned search stops between its entries without a result;
//   bind    a simple bind succeeds (its password decoded and ignored); a SASL bind answers
//           "SASL bind in progress" (14);
//   unbind  sends nothing.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

struct Operation;

namespace daemon_test {

class HandlerGate {
 public:
  // Holding handlers wait until Open; Close makes later ones wait again, not those an Open
  // already released.
  void Close();
  void Open();
  // Waits until `n` handlers in all have started to hold: false after the timeout.
  bool WaitHolding(int n, int timeout_ms = 10000);
  int holding() const;
  // Called by a holding handler.
  void Hold(Operation *op);
  // The operation that started holding last.
  Operation *last() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool open_ = true;
  unsigned opened_ = 0;   // how many times Open was called
  int holding_ = 0;
  Operation *last_ = nullptr;
};

struct HandlerSettings {
  int entries = 0;
  std::size_t entry_bytes = 8;
  // The result of a held search once the gate opens (0 success; RESULT_NO_REPLY sends none).
  int held_result = 0;
  // Entries are sent as ones their operation's next response follows at once.
  bool entries_more = false;
  // A search that is not held sends no result.
  bool no_result = false;
  // A held search waits after its entries instead of before them.
  bool hold_after_entries = false;
  // Entries after the first gather into larger writes, each named by its ordinal.
  bool entries_gathered = false;
  // With hold_after_entries: the held search waits after this many entries (0: after all),
  // and sends the rest once the gate opens.
  int hold_at_entry = 0;
};

HandlerGate &gate();
// A second gate, so that some handlers can be let go while others stay held.
HandlerGate &stall_gate();
HandlerSettings &settings();
// Installs the handlers into the dispatch table and resets gate and settings.
void InstallTestHandlers();

}  // namespace daemon_test
