// The tests' sync client: BER by hand on the project's client library.
#include "sync_client.h"

#include <sys/socket.h>

#include <chrono>
#include <cstring>

namespace sync_test {

namespace {

// The request control goes out with the search. The state control is looked for on entries by
// ReadState, the done control on the final result by ReadDone.
constexpr char kSyncRequest[] = "1.3.6.1.4.1.4203.1.9.1.1";
constexpr char kSyncState[] = "1.3.6.1.4.1.4203.1.9.1.2";
constexpr char kSyncDone[] = "1.3.6.1.4.1.4203.1.9.1.3";
constexpr char kPaged[] = "1.2.840.113556.1.4.319";

// Copies by length, not up to a zero byte, because a raw 16-byte UUID may contain zeros. A null
// value and an empty one both give an empty string.
std::string Text(const berval &bv) {
  return bv.bv_val != nullptr ? std::string(bv.bv_val, bv.bv_len) : std::string();
}

// The control's value, encoded by format and arguments, owned by the control.
LDAPControl *MakeSyncControl(const SyncRequest &r) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  berval cookie{r.cookie.size(), const_cast<char *>(r.cookie.data())};
  // The cookie is an optional field, so with_cookie false leaves it out, while with_cookie true
  // and an empty string sends a zero-length one. The hint is written even when false: a default
  // request encodes as 30 06 0a 01 01 01 01 00.
  if (r.with_cookie)
    ber_printf(ber, "{eOb}", r.mode, &cookie, r.reload_hint ? 1 : 0);
  else
    ber_printf(ber, "{eb}", r.mode, r.reload_hint ? 1 : 0);
  berval *value = nullptr;
  // Flattening makes a separate copy of the bytes, so the encoder can go at once. The control then
  // takes its own copy too (the 1 after value), which is why value is freed here as well.
  ber_flatten(ber, &value);
  ber_free(ber, 1);
  LDAPControl *ctrl = nullptr;
  ldap_control_create(kSyncRequest, r.critical ? 1 : 0, value, 1, &ctrl);
  ber_bvfree(value);
  return ctrl;
}

// Asks for pages of 10 with an empty cookie, the form that begins a paged search. It is not
// critical. Start puts it before the sync control to provoke the refusal of the two together.
LDAPControl *MakePagedControl() {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  berval empty{0, const_cast<char *>("")};
  ber_printf(ber, "{iO}", 10, &empty);
  berval *value = nullptr;
  ber_flatten(ber, &value);
  ber_free(ber, 1);
  LDAPControl *ctrl = nullptr;
  ldap_control_create(kPaged, 0, value, 1, &ctrl);
  ber_bvfree(value);
  return ctrl;
}

// Accepts a null control list. An entry without a state control, or with one that does not decode,
// keeps state -1 and an empty UUID.
void ReadState(LDAPControl **ctrls, SyncEntry *e) {
  for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; ++c) {
    if (std::strcmp((*c)->ldctl_oid, kSyncState) != 0) continue;
    BerElement *ber = ber_init(&(*c)->ldctl_value);
    ber_int_t state = -1;
    berval uuid{}, cookie{};
    // The m format returns pointers into the decoder's buffer, not copies, so Text must copy them
    // before ber_free below.
    if (ber_scanf(ber, "{em", &state, &uuid) != LBER_ERROR) {
      e->state = state;
      e->uuid = Text(uuid);
      ber_len_t len = 0;
      // The cookie is optional. Peeking reads the tag without consuming it, and at the end of the
      // value it matches nothing, so the cookie stays empty.
      if (ber_peek_tag(ber, &len) == LBER_OCTETSTRING && ber_scanf(ber, "m", &cookie) != LBER_ERROR)
        e->cookie = Text(cookie);
    }
    ber_free(ber, 1);
  }
}

// The outer tag tells which kind of message this is. It is only peeked at, so the scans below
// still start at the first byte.
void ReadInfo(berval *value, SyncInfo *info) {
  BerElement *ber = ber_init(value);
  ber_len_t len = 0;
  info->tag = static_cast<unsigned>(ber_peek_tag(ber, &len));
  berval cookie{};
  // Under this tag the value is the cookie itself with no sequence around it. The other kinds open
  // as a sequence of optional fields, which must be read in the order they are sent: cookie,
  // boolean, then UUIDs.
  if (info->tag == 0x80) {
    if (ber_scanf(ber, "m", &cookie) != LBER_ERROR) info->cookie = Text(cookie);
  } else if (ber_scanf(ber, "{") != LBER_ERROR) {
    if (ber_peek_tag(ber, &len) == LBER_OCTETSTRING && ber_scanf(ber, "m", &cookie) != LBER_ERROR)
      info->cookie = Text(cookie);
    // A boolean that was left out leaves refresh_deletes false, so the answer does not show
    // whether false was sent or omitted.
    if (ber_peek_tag(ber, &len) == LBER_BOOLEAN) {
      ber_int_t flag = 0;
      ber_scanf(ber, "b", &flag);
      info->refresh_deletes = flag != 0;
    }
    if (info->tag == 0xa3) {
      BervalArray uuids = nullptr;
      // W allocates an array that ends with a null bv_val, and it has to be freed here. The UUIDs
      // are only counted: a batch of 256 leaves uuids at 256.
      if (ber_scanf(ber, "[W]", &uuids) != LBER_ERROR && uuids != nullptr) {
        for (berval *u = uuids; u->bv_val != nullptr; ++u) ++info->uuids;
        ber_bvarray_free(uuids);
      }
    }
  }
  ber_free(ber, 1);
}

void ReadDone(LDAPControl **ctrls, SyncAnswer *a) {
  for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; ++c) {
    if (std::strcmp((*c)->ldctl_oid, kSyncDone) != 0) continue;
    // Set before the value is decoded, so done reports that the control was there even if its
    // content cannot be read. Cookie and boolean are both optional and keep their defaults when
    // absent.
    a->done = true;
    a->done_critical = (*c)->ldctl_critical != 0;
    BerElement *ber = ber_init(&(*c)->ldctl_value);
    ber_len_t len = 0;
    berval cookie{};
    if (ber_scanf(ber, "{") != LBER_ERROR) {
      if (ber_peek_tag(ber, &len) == LBER_OCTETSTRING && ber_scanf(ber, "m", &cookie) != LBER_ERROR)
        a->done_cookie = Text(cookie);
      if (ber_peek_tag(ber, &len) == LBER_BOOLEAN) {
        ber_int_t flag = 0;
        ber_scanf(ber, "b", &flag);
        a->refresh_deletes = flag != 0;
      }
    }
    ber_free(ber, 1);
  }
}

}  // namespace

std::vector<std::string> SyncAnswer::dns() const {
  std::vector<std::string> out;
  for (const SyncEntry &e : entries) out.push_back(e.dn);
  return out;
}

// An entry sent with state 1 reads "1 ou=p0,ou=people,dc=example,dc=com"; one without a state
// control starts with "-1".
std::vector<std::string> SyncAnswer::states() const {
  std::vector<std::string> out;
  for (const SyncEntry &e : entries) out.push_back(std::to_string(e.state) + " " + e.dn);
  return out;
}

int SyncAnswer::count_infos(unsigned tag) const {
  int n = 0;
  for (const SyncInfo &i : infos)
    if (i.tag == tag) ++n;
  return n;
}

// Sums over the batches: messages of 256, 256 and 88 UUIDs give 600. Other kinds of info message
// do not count.
int SyncAnswer::id_set_uuids() const {
  int n = 0;
  for (const SyncInfo &i : infos)
    if (i.tag == 0xa3) n += i.uuids;
  return n;
}

// Leaves ld_ set only when both the setup and the bind succeed, so callers check ok() before any
// operation.
Session::Session(const std::string &url, const std::string &dn, const std::string &password) {
  if (ldap_initialize(&ld_, url.c_str()) != LDAP_SUCCESS) {
    ld_ = nullptr;
    return;
  }
  // Must come before the bind, since the bind carries the version. Controls and intermediate
  // messages exist only in version 3.
  int version = 3;
  ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
  berval cred{password.size(), const_cast<char *>(password.data())};
  if (ldap_sasl_bind_s(ld_, dn.empty() ? nullptr : dn.c_str(), nullptr, &cred, nullptr, nullptr,
                       nullptr) != LDAP_SUCCESS) {
    // The handle has to be released even after a failed bind. Clearing ld_ keeps the destructor
    // from releasing it a second time.
    ldap_unbind_ext(ld_, nullptr, nullptr);
    ld_ = nullptr;
  }
}

Session::~Session() {
  if (ld_ != nullptr) ldap_unbind_ext(ld_, nullptr, nullptr);
}

int Session::Start(const SyncRequest &request) {
  // The vector's order is the order on the wire, so the paged control precedes the sync control. A
  // repeated sync control is built anew instead of listing one pointer twice, because each element
  // is freed on its own below.
  std::vector<LDAPControl *> ctrls;
  if (request.paged_first) ctrls.push_back(MakePagedControl());
  ctrls.push_back(MakeSyncControl(request));
  if (request.twice) ctrls.push_back(MakeSyncControl(request));
  ctrls.push_back(nullptr);
  // The star asks for the user attributes and the plus for the operational ones, so
  // SyncEntry::attributes counts both kinds.
  char *attrs[] = {const_cast<char *>("*"), const_cast<char *>("+"), nullptr};
  int msgid = -1;
  int rc = ldap_search_ext(ld_, request.base.c_str(), LDAP_SCOPE_SUBTREE, request.filter.c_str(),
                           attrs, 0, ctrls.data(), nullptr, nullptr, 0, &msgid);
  // The request is already encoded when the search call returns, so the controls can go before any
  // answer arrives.
  for (LDAPControl *c : ctrls)
    if (c != nullptr) ldap_control_free(c);
  return rc == LDAP_SUCCESS ? msgid : -1;
}

// Takes one message of the search apart into the answer: whether it was the final result.
bool Session::Take(LDAPMessage *m, SyncAnswer *answer) {
  // Messages of a type not handled below, such as a search reference, are dropped and the search
  // counts as still running.
  const int type = ldap_msgtype(m);
  if (type == static_cast<int>(LDAP_RES_SEARCH_ENTRY)) {
    SyncEntry e;
    char *dn = ldap_get_dn(ld_, m);
    e.dn = dn != nullptr ? dn : "";
    ldap_memfree(dn);
    LDAPControl **ectrls = nullptr;
    ldap_get_entry_controls(ld_, m, &ectrls);
    ReadState(ectrls, &e);
    ldap_controls_free(ectrls);
    char **vals = ldap_get_values(ld_, m, "description");
    for (char **v = vals; v != nullptr && *v != nullptr; ++v) e.descriptions.push_back(*v);
    ldap_value_free(vals);
    BerElement *ber = nullptr;
    for (char *a = ldap_first_attribute(ld_, m, &ber); a != nullptr;
         a = ldap_next_attribute(ld_, m, ber)) {
      ++e.attributes;
      ldap_memfree(a);
    }
    // The 0 keeps the underlying buffer, which belongs to the message and goes with the caller's
    // ldap_msgfree.
    if (ber != nullptr) ber_free(ber, 0);
    answer->entries.push_back(e);
  } else if (type == static_cast<int>(LDAP_RES_INTERMEDIATE)) {
    char *oid = nullptr;
    berval *value = nullptr;
    ldap_parse_intermediate(ld_, m, &oid, &value, nullptr, 0);
    SyncInfo info;
    if (value != nullptr) ReadInfo(value, &info);
    // A message without a value is recorded too, with tag 0, so infos holds one element for each
    // intermediate message received.
    answer->infos.push_back(info);
    ldap_memfree(oid);
    if (value != nullptr) ber_bvfree(value);
  } else if (type == static_cast<int>(LDAP_RES_SEARCH_RESULT)) {
    int err = -1;
    char *text = nullptr;
    LDAPControl **rctrls = nullptr;
    ldap_parse_result(ld_, m, &err, nullptr, &text, nullptr, &rctrls, 0);
    // Replaces the initial -1, which ReadUntil relies on to see that the search has ended.
    answer->rc = err;
    answer->text = text != nullptr ? text : "";
    ldap_memfree(text);
    ReadDone(rctrls, answer);
    ldap_controls_free(rctrls);
    return true;
  }
  return false;
}

// Collects messages until the final result. If the search cannot be sent, or the wait fails or
// times out, the answer returned holds what came so far and rc is still -1.
SyncAnswer Session::Sync(const SyncRequest &request) {
  SyncAnswer answer;
  const int msgid = Start(request);
  if (msgid < 0) return answer;
  for (bool finished = false; !finished;) {
    LDAPMessage *msg = nullptr;
    // The 30 seconds apply to each wait, not to the whole search, so a long answer may take more
    // in total as long as messages keep coming.
    timeval limit{30, 0};
    if (ldap_result(ld_, msgid, 0, &limit, &msg) <= 0) break;
    for (LDAPMessage *m = ldap_first_message(ld_, msg); m != nullptr;
         m = ldap_next_message(ld_, m))
      if (Take(m, &answer)) finished = true;
    ldap_msgfree(msg);
  }
  return answer;
}

bool Session::ReadUntil(int msgid, SyncAnswer *answer,
                        const std::function<bool(const SyncAnswer &)> &done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The condition is tested before the end of the search, so one that the final result itself
  // fulfils still gives true. It also holds without reading when *answer already meets it; passing
  // the same answer again continues the collection.
  while (!done(*answer)) {
    if (answer->rc != -1 || std::chrono::steady_clock::now() >= end) return false;
    LDAPMessage *msg = nullptr;
    // Waits in steps of 200 ms so that the deadline above is looked at even while the server is
    // silent.
    timeval limit{0, 200000};
    const int got = ldap_result(ld_, msgid, LDAP_MSG_ONE, &limit, &msg);
    if (got < 0) return false;
    if (got == 0) continue;
    Take(msg, answer);
    ldap_msgfree(msg);
  }
  return true;
}

int Session::Descriptor() {
  int fd = -1;
  return ldap_get_option(ld_, LDAP_OPT_DESCRIPTOR, &fd) == LDAP_OPT_SUCCESS ? fd : -1;
}

bool Session::LimitReceiveBuffer(int bytes) {
  const int fd = Descriptor();
  return fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

// An abandon has no response of its own, so there is nothing to Wait for afterwards.
int Session::Abandon(int msgid) { return ldap_abandon_ext(ld_, msgid, nullptr, nullptr); }

// The cancel is an operation with its own message id. Wait on the returned id gives the cancel's
// result; the cancelled search's own messages still come under msgid.
int Session::StartCancel(int msgid) {
  int id = -1;
  return ldap_cancel(ld_, msgid, nullptr, nullptr, &id) == LDAP_SUCCESS ? id : -1;
}

int Session::Cancel(int msgid) {
  const int id = StartCancel(msgid);
  return id < 0 ? -1 : Wait(id);
}

int Session::ModifyDescriptions(const std::string &dn, const std::vector<std::string> &values) {
  std::vector<char *> vals;
  // Only pointers are stored, so values must outlive the call. The request is encoded before
  // ldap_modify_ext returns, so these locals may end while the answer is still outstanding.
  for (const std::string &v : values) vals.push_back(const_cast<char *>(v.c_str()));
  vals.push_back(nullptr);
  LDAPMod mod{};
  mod.mod_op = LDAP_MOD_ADD;
  mod.mod_type = const_cast<char *>("description");
  mod.mod_values = vals.data();
  LDAPMod *list[] = {&mod, nullptr};
  int msgid = -1;
  return ldap_modify_ext(ld_, dn.c_str(), list, nullptr, nullptr, &msgid) == LDAP_SUCCESS ? msgid
                                                                                          : -1;
}

// Affects the calls that wait inside the library, such as Add or Replace. Sync, ReadUntil and Wait
// pass limits of their own.
void Session::SetTimeout(int seconds) {
  const timeval limit{seconds, 0};
  if (ld_ != nullptr) ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &limit);
}

int Session::Wait(int msgid) {
  LDAPMessage *msg = nullptr;
  timeval limit{30, 0};
  if (ldap_result(ld_, msgid, 1, &limit, &msg) <= 0) return -1;
  int err = -1;
  // The final 1 makes the parse free the message, so there is no ldap_msgfree here.
  ldap_parse_result(ld_, msg, &err, nullptr, nullptr, nullptr, nullptr, 1);
  return err;
}

int Session::Add(const std::string &dn,
                 const std::vector<std::pair<std::string, std::string>> &attrs) {
  // Both vectors get their full size up front because list and mod_values point into them; growing
  // them in the loop would leave those pointers dangling. Each pair becomes one modification with
  // a single value.
  std::vector<LDAPMod> mods(attrs.size());
  std::vector<std::vector<char *>> values(attrs.size());
  std::vector<LDAPMod *> list;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    values[i] = {const_cast<char *>(attrs[i].second.c_str()), nullptr};
    mods[i].mod_op = LDAP_MOD_ADD;
    mods[i].mod_type = const_cast<char *>(attrs[i].first.c_str());
    mods[i].mod_values = values[i].data();
    list.push_back(&mods[i]);
  }
  list.push_back(nullptr);
  return ldap_add_ext_s(ld_, dn.c_str(), list.data(), nullptr, nullptr);
}

int Session::Replace(const std::string &dn, const std::string &attr, const std::string &value) {
  char *vals[] = {const_cast<char *>(value.c_str()), nullptr};
  LDAPMod mod{};
  mod.mod_op = LDAP_MOD_REPLACE;
  mod.mod_type = const_cast<char *>(attr.c_str());
  mod.mod_values = vals;
  LDAPMod *list[] = {&mod, nullptr};
  return ldap_modify_ext_s(ld_, dn.c_str(), list, nullptr, nullptr);
}

// A successful compare does not return 0: the code is 6 when the value matches and 5 when it does
// not.
int Session::Compare(const std::string &dn, const std::string &attr, const std::string &value) {
  berval bv{value.size(), const_cast<char *>(value.data())};
  return ldap_compare_ext_s(ld_, dn.c_str(), attr.c_str(), &bv, nullptr, nullptr);
}

// The list is empty both when the search fails and when the entry lacks the attribute. Operational
// attributes such as contextCSN come back because they are asked for by name.
std::vector<std::string> Session::Values(const std::string &dn, const std::string &attr) {
  std::vector<std::string> out;
  char *attrs[] = {const_cast<char *>(attr.c_str()), nullptr};
  LDAPMessage *res = nullptr;
  if (ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, nullptr,
                        nullptr, nullptr, 0, &res) == LDAP_SUCCESS) {
    for (LDAPMessage *e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
      char **vals = ldap_get_values(ld_, e, attr.c_str());
      for (char **v = vals; v != nullptr && *v != nullptr; ++v) out.push_back(*v);
      ldap_value_free(vals);
    }
  }
  ldap_msgfree(res);
  return out;
}

std::map<std::string, std::map<std::string, std::vector<std::string>>> Session::Subtree(
    const std::string &base, const std::vector<std::string> &attrs, int *rc) {
  std::map<std::string, std::map<std::string, std::vector<std::string>>> out;
  std::vector<char *> names;
  for (const std::string &a : attrs) names.push_back(const_cast<char *>(a.c_str()));
  names.push_back(nullptr);
  LDAPMessage *res = nullptr;
  const int result = ldap_search_ext_s(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                                       names.data(), 0, nullptr, nullptr, nullptr, 0, &res);
  if (rc != nullptr) *rc = result;
  for (LDAPMessage *e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
    char *dn = ldap_get_dn(ld_, e);
    // Creates the map element even if the entry has none of the attributes, so its DN is still
    // listed. An attribute without values gets no key, and keys use the spelling given in attrs.
    auto &entry = out[dn != nullptr ? dn : ""];
    ldap_memfree(dn);
    for (const std::string &a : attrs) {
      char **vals = ldap_get_values(ld_, e, a.c_str());
      for (char **v = vals; v != nullptr && *v != nullptr; ++v) entry[a].push_back(*v);
      ldap_value_free(vals);
    }
  }
  ldap_msgfree(res);
  return out;
}

int Session::Delete(const std::string &dn) {
  return ldap_delete_ext_s(ld_, dn.c_str(), nullptr, nullptr);
}

// An empty list of values sends a delete without values, which in LDAP removes the whole
// attribute.
int Session::DeleteValues(const std::string &dn, const std::string &attr,
                          const std::vector<std::string> &values) {
  std::vector<char *> vals;
  for (const std::string &v : values) vals.push_back(const_cast<char *>(v.c_str()));
  vals.push_back(nullptr);
  LDAPMod mod{};
  mod.mod_op = LDAP_MOD_DELETE;
  mod.mod_type = const_cast<char *>(attr.c_str());
  mod.mod_values = vals.data();
  LDAPMod *list[] = {&mod, nullptr};
  return ldap_modify_ext_s(ld_, dn.c_str(), list, nullptr, nullptr);
}

int Session::Rename(const std::string &dn, const std::string &newrdn) {
  // The null superior keeps the entry under its parent, and the 1 removes the old RDN value from
  // the entry.
  return ldap_rename_s(ld_, dn.c_str(), newrdn.c_str(), nullptr, 1, nullptr, nullptr);
}

int Session::Move(const std::string &dn, const std::string &newrdn,
                  const std::string &superior) {
  // newrdn is needed even if the name stays the same; passing the current RDN then changes only
  // the parent.
  return ldap_rename_s(ld_, dn.c_str(), newrdn.c_str(), superior.c_str(), 1, nullptr, nullptr);
}

}  // namespace sync_test
