// Running dirquery in its tests: the client as a process of its own, the directory that answers
// it, and readers of what it sent.
//
// The directory is an interface: the scripted one plays the answers of each search on the wire
// after a simple bind (message 1), with the searches numbered from 2 and the unbind last. A
// fixture of the real server can take its place by loading the same entries and references.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ber/support.h"
#include "clients/tools/client_run.h"
#include "ldap-int.h"
#include "ldap/messages.h"
#include "ldap/scripted_peer.h"

namespace dirquery_test {

using Args = std::vector<std::string>;
using ldap_test::Attributes;
using ldap_test::Strings;

inline constexpr char kDirquery[] = DIRQUERY;

// A control as it crosses the wire: OID, criticality and value (none: no value).
struct Ctrl {
  std::string oid;
  bool critical = false;
  bool has_value = false;
  std::string value;
};

inline Ctrl WithValue(std::string oid, std::string value, bool critical = false) {
  return {std::move(oid), critical, true, std::move(value)};
}
inline Ctrl WithoutValue(std::string oid, bool critical = false) {
  return {std::move(oid), critical, false, ""};
}

// "oid T|F hex;" for each control, "-" for one without value.
inline std::string ControlsText(const std::vector<Ctrl> &ctrls) {
  std::string out;
  for (const Ctrl &c : ctrls) {
    out += c.oid + (c.critical ? " T " : " F ") + (c.has_value ? ber_test::HexOf(c.value) : "-") +
           ";";
  }
  return out;
}

inline std::string ControlsText(LDAPControl **ctrls) {
  std::vector<Ctrl> list;
  for (LDAPControl **c = ctrls; c != nullptr && *c != nullptr; c++) {
    const berval &v = (*c)->ldctl_value;
    list.push_back({(*c)->ldctl_oid, (*c)->ldctl_critical != 0, v.bv_val != nullptr,
                    v.bv_val != nullptr ? std::string(v.bv_val, v.bv_len) : ""});
  }
  return ControlsText(list);
}

// One answer of the directory to a search.
struct Answer {
  enum Kind { kEntry, kReference, kResult, kExtended, kIntermediate };
  Kind kind = kResult;
  std::string dn;          // an entry's DN; a result's matched DN
  Attributes attrs;        // an entry's attributes
  Strings urls;            // a reference's URLs; a result's referrals
  int code = 0;            // a result's code
  std::string text;        // a result's diagnostic text
  std::string oid;         // an extended or intermediate response's name
  std::string value;       // its value
  std::vector<Ctrl> ctrls;  // controls of the response
  int id = -1;             // an extended response's message ID; -1: the search's
};

inline Answer Entry(std::string dn, Attributes attrs, std::vector<Ctrl> ctrls = {}) {
  Answer a;
  a.kind = Answer::kEntry;
  a.dn = std::move(dn);
  a.attrs = std::move(attrs);
  a.ctrls = std::move(ctrls);
  return a;
}
inline Answer Reference(Strings urls) {
  Answer a;
  a.kind = Answer::kReference;
  a.urls = std::move(urls);
  return a;
}
inline Answer Result(int code = 0, std::string matched = "", std::string text = "",
                     Strings referrals = {}, std::vector<Ctrl> ctrls = {}) {
  Answer a;
  a.kind = Answer::kResult;
  a.code = code;
  a.dn = std::move(matched);
  a.text = std::move(text);
  a.urls = std::move(referrals);
  a.ctrls = std::move(ctrls);
  return a;
}
inline Answer Extended(int id, std::string oid, std::string value = "", int code = 0,
                       std::string text = "") {
  Answer a;
  a.kind = Answer::kExtended;
  a.id = id;
  a.oid = std::move(oid);
  a.value = std::move(value);
  a.code = code;
  a.text = std::move(text);
  return a;
}
inline Answer Intermediate(std::string oid, std::string value = "") {
  Answer a;
  a.kind = Answer::kIntermediate;
  a.oid = std::move(oid);
  a.value = std::move(value);
  return a;
}

inline void PutControls(BerElement *ber, const std::vector<Ctrl> &ctrls) {
  if (ctrls.empty()) return;
  ber_printf(ber, "t{", LDAP_TAG_CONTROLS);
  for (const Ctrl &c : ctrls) {
    ber_printf(ber, "{s", c.oid.c_str());
    if (c.critical) ber_printf(ber, "b", static_cast<ber_int_t>(1));
    if (c.has_value) {
      berval v{c.value.size(), const_cast<char *>(c.value.data())};
      ber_printf(ber, "O", &v);
    }
    ber_printf(ber, "N}");
  }
  ber_printf(ber, "N}");
}

// The PDU of an answer to the search with message ID id.
inline std::string Pdu(const Answer &a, int id) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  std::vector<char *> holder;
  switch (a.kind) {
    case Answer::kEntry:
      ber_printf(ber, "{it{s{", id, LDAP_RES_SEARCH_ENTRY, a.dn.c_str());
      for (const auto &[type, values] : a.attrs) {
        ber_printf(ber, "{s[", type.c_str());
        for (const std::string &v : values) {
          berval bv{v.size(), const_cast<char *>(v.data())};
          ber_printf(ber, "O", &bv);
        }
        ber_printf(ber, "]}");
      }
      ber_printf(ber, "}}");
      break;
    case Answer::kReference:
      ber_printf(ber, "{it{v}", id, LDAP_RES_SEARCH_REFERENCE, ldap_test::Array(holder, a.urls));
      break;
    case Answer::kResult:
      ber_printf(ber, "{it{ess", id, LDAP_RES_SEARCH_RESULT, a.code, a.dn.c_str(), a.text.c_str());
      if (!a.urls.empty())
        ber_printf(ber, "t{v}", LDAP_TAG_REFERRAL, ldap_test::Array(holder, a.urls));
      ber_printf(ber, "}");
      break;
    case Answer::kExtended: {
      ber_printf(ber, "{it{ess", a.id >= 0 ? a.id : id, LDAP_RES_EXTENDED, a.code, "",
                 a.text.c_str());
      if (!a.oid.empty()) ber_printf(ber, "ts", LDAP_TAG_EXOP_RES_OID, a.oid.c_str());
      berval v{a.value.size(), const_cast<char *>(a.value.data())};
      if (!a.value.empty()) ber_printf(ber, "tO", LDAP_TAG_EXOP_RES_VALUE, &v);
      ber_printf(ber, "}");
      break;
    }
    case Answer::kIntermediate: {
      ber_printf(ber, "{it{", id, LDAP_RES_INTERMEDIATE);
      if (!a.oid.empty()) ber_printf(ber, "ts", LDAP_TAG_IM_RES_OID, a.oid.c_str());
      berval v{a.value.size(), const_cast<char *>(a.value.data())};
      if (!a.value.empty()) ber_printf(ber, "tO", LDAP_TAG_IM_RES_VALUE, &v);
      ber_printf(ber, "}");
      break;
    }
  }
  PutControls(ber, a.ctrls);
  ber_printf(ber, "}");
  return ldap_test::Bytes(ber);
}

// What one SearchRequest carried.
struct SeenSearch {
  bool decoded = false;
  int id = 0;
  std::string base;
  int scope = -1;
  int deref = -1;
  int sizelimit = -1;
  int timelimit = -1;
  bool attrsonly = false;
  std::string filter;  // hexadecimal of the Filter's encoding
  Strings attrs;
  std::string controls;  // ControlsText of the request's controls
};

inline SeenSearch SearchOf(const std::string &pdu) {
  SeenSearch seen;
  berval bv{pdu.size(), const_cast<char *>(pdu.data())};
  BerElement *ber = ber_init(&bv);
  ber_int_t id = 0, scope = 0, deref = 0, size = 0, time = 0, attrsonly = 0;
  berval base{};
  ber_len_t len = 0;
  if (ber_scanf(ber, "{i", &id) == LBER_ERROR || ber_peek_tag(ber, &len) != LDAP_REQ_SEARCH ||
      ber_scanf(ber, "{meeiib", &base, &scope, &deref, &size, &time, &attrsonly) == LBER_ERROR) {
    ber_free(ber, 1);
    return seen;
  }
  // The filter is the next whole element; its bytes are taken as they stand.
  char *start = ber->ber_ptr;
  if (ber_skip_element(ber, &bv) == LBER_ERROR) {
    ber_free(ber, 1);
    return seen;
  }
  seen.filter = ber_test::HexOf(start, static_cast<size_t>(ber->ber_ptr - start));
  char **attrs = nullptr;
  if (ber_scanf(ber, "{v}}", &attrs) == LBER_ERROR) {
    ber_free(ber, 1);
    return seen;
  }
  for (char **a = attrs; a != nullptr && *a != nullptr; a++) seen.attrs.push_back(*a);
  ber_memvfree(reinterpret_cast<void **>(attrs));
  LDAPControl **ctrls = nullptr;
  if (ldap_pvt_get_controls(ber, &ctrls) != LDAP_SUCCESS) {
    ber_free(ber, 1);
    return seen;
  }
  seen.controls = ControlsText(ctrls);
  ldap_controls_free(ctrls);
  seen.base.assign(base.bv_val, base.bv_len);
  ber_free(ber, 1);
  seen.decoded = true;
  seen.id = id;
  seen.scope = scope;
  seen.deref = deref;
  seen.sizelimit = size;
  seen.timelimit = time;
  seen.attrsonly = attrsonly != 0;
  return seen;
}

// The hexadecimal of a filter's encoding.
inline std::string FilterHex(const char *text) {
  BerElement *ber = ber_alloc_t(LBER_USE_DER);
  EXPECT_EQ(ldap_pvt_put_filter(ber, text), 0) << text;
  std::string hex = ber_test::HexOf(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf));
  ber_free(ber, 1);
  return hex;
}

// The directory that answers the client's searches.
class Directory {
 public:
  virtual ~Directory() = default;
  // The URL the client is given with -H.
  virtual std::string Url() const = 0;
  // Answers one run of the client: a bind, then for each search its answers in order.
  virtual void Serve(const std::vector<std::vector<Answer>> &searches) = 0;
  // Waits for the run to end: what went wrong on the directory's side, empty when nothing did.
  virtual std::string Finish() = 0;
  // The search requests received, in order.
  virtual std::vector<SeenSearch> Searches() = 0;
};

// The scripted directory: a peer that expects exactly the bind, the searches and the unbind.
class ScriptedDirectory : public Directory {
 public:
  std::string Url() const override { return peer_.Url(); }
  void Serve(const std::vector<std::vector<Answer>> &searches) override {
    Bound();
    int id = 2;
    for (const auto &answers : searches) {
      peer_.Receive();
      for (const Answer &a : answers) peer_.Send(Pdu(a, id));
      id++;
    }
    peer_.Expect(ldap_test::Unbind(id)).ExpectClosed();
    peer_.Start();
  }
  std::string Finish() override { return peer_.Finish(); }
  std::vector<SeenSearch> Searches() override {
    std::vector<SeenSearch> out;
    std::vector<std::string> pdus = peer_.Received();
    for (size_t i = 1; i < pdus.size(); i++) {
      SeenSearch s = SearchOf(pdus[i]);
      if (s.decoded) out.push_back(s);
    }
    return out;
  }
  // The peer for a script of the test's own, which goes on after the bind; the test starts
  // and finishes it.
  ldap_test::ScriptedPeer &Bound() {
    return peer_.Accept().Receive().Send(ldap_test::Result(1, LDAP_RES_BIND, 0));
  }

 private:
  ldap_test::ScriptedPeer peer_;
};

// dirquery run to its end against the directory with a simple anonymous bind; the arguments
// follow the connection ones.
inline tools_test::ClientResult RunDirquery(const Directory &dir, const Args &args,
                                            const std::string &input = "",
                                            const std::vector<std::string> &env = {}) {
  Args all = {"-x", "-H", dir.Url()};
  all.insert(all.end(), args.begin(), args.end());
  return tools_test::RunClient(kDirquery, all, input, env, "dirquery");
}

// dirquery run without a directory, for what ends it before it connects.
inline tools_test::ClientResult RunOffline(const Args &args, const std::string &input = "") {
  Args all = {"-x", "-H", "ldap://127.0.0.1:9/"};
  all.insert(all.end(), args.begin(), args.end());
  return tools_test::RunClient(kDirquery, all, input, {}, "dirquery");
}

}  // namespace dirquery_test
