// Modify, add, modify DN, delete and compare against the scripted peer: every PDU byte for byte
// with its controls, the refusals before anything is sent, and the result codes of the
// synchronous forms from canned responses.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ldap/request_support.h"

namespace {

using ber_test::FromHex;
using ldap_test::HexText;
using ldap_test::kClientControls;
using ldap_test::kControls;
using ldap_test::kControlsHex;
using ldap_test::RequestTable;
using ldap_test::RequestTest;
using ldap_test::Result;
using ldap_test::Unbind;

char kMail[] = "mail", kSn[] = "sn", kCn[] = "cn", kOc[] = "objectClass";
char kMailValue[] = "x@y", kPerson[] = "person";
char *kMailValues[] = {kMailValue, nullptr};
char *kPersons[] = {kPerson, nullptr};
struct berval kB = BER_BVC("b"), kC = BER_BVC("c"), kA = BER_BVC("a");
struct berval *kBC[] = {&kB, &kC, nullptr};
struct berval *kAs[] = {&kA, nullptr};

LDAPMod kReplaceMail = {LDAP_MOD_REPLACE, kMail, {kMailValues}};
LDAPMod kDeleteSn = {LDAP_MOD_DELETE | LDAP_MOD_BVALUES, kSn, {nullptr}};
LDAPMod kAddCn = [] {
  LDAPMod m{LDAP_MOD_ADD | LDAP_MOD_BVALUES, kCn, {nullptr}};
  m.mod_bvalues = kBC;
  return m;
}();
LDAPMod *kMods[] = {&kReplaceMail, &kDeleteSn, &kAddCn, nullptr};
LDAPMod *kNoMods[] = {nullptr};

LDAPMod kObjectClass = {LDAP_MOD_ADD, kOc, {kPersons}};
LDAPMod kCnA = [] {
  LDAPMod m{LDAP_MOD_BVALUES, kCn, {nullptr}};
  m.mod_bvalues = kAs;
  return m;
}();
LDAPMod *kEntry[] = {&kObjectClass, &kCnA, nullptr};

using Send = std::function<int(LDAP *, int *msgid)>;

struct BytesCase {
  const char *name;
  Send send;
  std::string hex;
};
using RequestBytes = RequestTable<BytesCase>;

TEST_P(RequestBytes, SendsThePdu) {
  const BytesCase &c = GetParam();
  peer_.Accept().Expect(FromHex(c.hex)).Expect(Unbind(2)).ExpectClosed();
  Connect();
  int msgid = -1;
  EXPECT_EQ(c.send(ld_, &msgid), LDAP_SUCCESS);
  EXPECT_EQ(msgid, 1);
  EXPECT_EQ(ld_->ld_errno, LDAP_SUCCESS);
}

const std::string kDn = "0404" + HexText("cn=a");

INSTANTIATE_TEST_SUITE_P(Cases, RequestBytes, ::testing::Values(
    BytesCase{"Modify",
              [](LDAP *ld, int *id) {
                return ldap_modify_ext(ld, "cn=a", kMods, kControls, nullptr, id);
              },
              "304f""020101""663c" + kDn + "3034"
              "3012""0a0102""300d""0404" + HexText("mail") + "3105""0403" + HexText("x@y") +
              "300b""0a0101""3006""0402736e""3100"
              "3011""0a0100""300c""0402636e""3106""040162""040163" + kControlsHex},
    BytesCase{"ModifyWithoutModifications",
              [](LDAP *ld, int *id) {
                return ldap_modify_ext(ld, "cn=a", nullptr, kControls, nullptr, id);
              },
              "301b""020101""6608" + kDn + "3000" + kControlsHex},
    BytesCase{"ModifyWithAnEmptyList",
              [](LDAP *ld, int *id) {
                return ldap_modify_ext(ld, "cn=a", kNoMods, kControls, nullptr, id);
              },
              "301b""020101""6608" + kDn + "3000" + kControlsHex},
    BytesCase{"Add",
              [](LDAP *ld, int *id) {
                return ldap_add_ext(ld, "cn=a", kEntry, kControls, nullptr, id);
              },
              "303f""020101""682c" + kDn + "3024"
              "3017""040b" + HexText("objectClass") + "3108""0406" + HexText("person") +
              "3009""0402636e""3103""040161" + kControlsHex},
    BytesCase{"RenameUnderANewSuperior",
              [](LDAP *ld, int *id) {
                return ldap_rename(ld, "cn=a", "cn=b", "ou=x", 1, kControls, nullptr, id);
              },
              "3028""020101""6c15" + kDn + "0404" + HexText("cn=b") + "0101ff""8004" +
              HexText("ou=x") + kControlsHex},
    BytesCase{"RenameKeepingTheOldRdn",
              [](LDAP *ld, int *id) {
                return ldap_rename(ld, "cn=a", "cn=b", nullptr, 0, kControls, nullptr, id);
              },
              "3022""020101""6c0f" + kDn + "0404" + HexText("cn=b") + "010100" + kControlsHex},
    BytesCase{"Delete",
              [](LDAP *ld, int *id) { return ldap_delete_ext(ld, "cn=a", kControls, nullptr, id); },
              "3017""020101""4a04" + HexText("cn=a") + kControlsHex},
    BytesCase{"Compare",
              [](LDAP *ld, int *id) {
                struct berval value = BER_BVC("a");
                return ldap_compare_ext(ld, "cn=a", "cn", &value, kControls, nullptr, id);
              },
              "3022""020101""6e0f" + kDn + "3007""0402636e""040161" + kControlsHex}),
    vds_test::ByName());

TEST_F(RequestTest, WithoutControlsTheSessionsAreSent) {
  // The unbind carries them too.
  peer_.Accept()
      .Expect(FromHex("3017""020101""4a04" + HexText("cn=a") + kControlsHex))
      .Expect(FromHex("3013""020102""4200" + kControlsHex))
      .ExpectClosed();
  Connect();
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_SERVER_CONTROLS, kControls), LDAP_OPT_SUCCESS);
  int msgid = -1;
  EXPECT_EQ(ldap_delete_ext(ld_, "cn=a", nullptr, nullptr, &msgid), LDAP_SUCCESS);
  EXPECT_EQ(msgid, 1);
}

struct HistoricCase {
  const char *name;
  std::function<int(LDAP *)> send;
  std::string hex;
};
using HistoricForms = RequestTable<HistoricCase>;

TEST_P(HistoricForms, ReturnTheMessageId) {
  const HistoricCase &c = GetParam();
  peer_.Accept().Expect(FromHex(c.hex)).Expect(Unbind(2)).ExpectClosed();
  Connect();
  EXPECT_EQ(c.send(ld_), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, HistoricForms, ::testing::Values(
    HistoricCase{"Modify", [](LDAP *ld) { return ldap_modify(ld, "cn=a", kNoMods); },
                 "300d""020101""6608" + kDn + "3000"},
    HistoricCase{"Add", [](LDAP *ld) { return ldap_add(ld, "cn=a", nullptr); },
                 "300d""020101""6808" + kDn + "3000"},
    HistoricCase{"Rename2", [](LDAP *ld) { return ldap_rename2(ld, "cn=a", "cn=b", "ou=x", 0); },
                 "301a""020101""6c15" + kDn + "0404" + HexText("cn=b") + "010100""8004" +
                 HexText("ou=x")},
    HistoricCase{"Modrdn2", [](LDAP *ld) { return ldap_modrdn2(ld, "cn=a", "cn=b", 0); },
                 "3014""020101""6c0f" + kDn + "0404" + HexText("cn=b") + "010100"},
    HistoricCase{"ModrdnDeletesTheOldRdn", [](LDAP *ld) { return ldap_modrdn(ld, "cn=a", "cn=b"); },
                 "3014""020101""6c0f" + kDn + "0404" + HexText("cn=b") + "0101ff"},
    HistoricCase{"Delete", [](LDAP *ld) { return ldap_delete(ld, "cn=a"); },
                 "3009""020101""4a04" + HexText("cn=a")},
    HistoricCase{"Compare", [](LDAP *ld) { return ldap_compare(ld, "cn=a", "cn", "a"); },
                 "3014""020101""6e0f" + kDn + "3007""0402636e""040161"}),
    vds_test::ByName());

struct RefusalCase {
  const char *name;
  Send send;
  int version;
  int rc;
};
using RefusedRequests = RequestTable<RefusalCase>;

TEST_P(RefusedRequests, SendNothing) {
  const RefusalCase &c = GetParam();
  Connect(c.version);
  int msgid = -7;
  EXPECT_EQ(c.send(ld_, &msgid), c.rc);
  EXPECT_EQ(ld_->ld_errno, c.rc);
  EXPECT_EQ(msgid, -7);
  EXPECT_TRUE(NothingSent());
}

LDAPMod kCnWithoutValues = {LDAP_MOD_ADD, kCn, {nullptr}};
LDAPMod *kWithoutValues[] = {&kObjectClass, &kCnWithoutValues, nullptr};
struct berval kNoBytes = {0, nullptr};
struct berval *kHoles[] = {&kA, &kNoBytes, nullptr};
LDAPMod kCnWithAHole = [] {
  LDAPMod m{LDAP_MOD_ADD | LDAP_MOD_BVALUES, kCn, {nullptr}};
  m.mod_bvalues = kHoles;
  return m;
}();
LDAPMod *kWithAHole[] = {&kCnWithAHole, nullptr};
LDAPMod kCnWithoutBvalues = {LDAP_MOD_ADD | LDAP_MOD_BVALUES, kCn, {nullptr}};
LDAPMod *kWithoutBvalues[] = {&kCnWithoutBvalues, nullptr};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedRequests, ::testing::Values(
    RefusalCase{"AddAttributeWithoutValues",
                [](LDAP *ld, int *id) {
                  return ldap_add_ext(ld, "cn=a", kWithoutValues, nullptr, nullptr, id);
                },
                3, LDAP_PARAM_ERROR},
    RefusalCase{"AddValueWithoutBytes",
                [](LDAP *ld, int *id) {
                  return ldap_add_ext(ld, "cn=a", kWithAHole, nullptr, nullptr, id);
                },
                3, LDAP_PARAM_ERROR},
    RefusalCase{"AddWithoutBervalArray",
                [](LDAP *ld, int *id) {
                  return ldap_add_ext(ld, "cn=a", kWithoutBvalues, nullptr, nullptr, id);
                },
                3, LDAP_PARAM_ERROR},
    RefusalCase{"NewSuperiorUnderVersion2",
                [](LDAP *ld, int *id) {
                  return ldap_rename(ld, "cn=a", "cn=b", "ou=x", 1, nullptr, nullptr, id);
                },
                2, LDAP_NOT_SUPPORTED},
    RefusalCase{"CriticalClientControlModify",
                [](LDAP *ld, int *id) {
                  return ldap_modify_ext(ld, "cn=a", kMods, nullptr, kClientControls, id);
                },
                3, LDAP_NOT_SUPPORTED},
    RefusalCase{"CriticalClientControlAdd",
                [](LDAP *ld, int *id) {
                  return ldap_add_ext(ld, "cn=a", kEntry, nullptr, kClientControls, id);
                },
                3, LDAP_NOT_SUPPORTED},
    RefusalCase{"CriticalClientControlRename",
                [](LDAP *ld, int *id) {
                  return ldap_rename(ld, "cn=a", "cn=b", nullptr, 1, nullptr, kClientControls, id);
                },
                3, LDAP_NOT_SUPPORTED},
    RefusalCase{"CriticalClientControlDelete",
                [](LDAP *ld, int *id) {
                  return ldap_delete_ext(ld, "cn=a", nullptr, kClientControls, id);
                },
                3, LDAP_NOT_SUPPORTED},
    RefusalCase{"CriticalClientControlCompare",
                [](LDAP *ld, int *id) {
                  struct berval v = BER_BVC("a");
                  return ldap_compare_ext(ld, "cn=a", "cn", &v, nullptr, kClientControls, id);
                },
                3, LDAP_NOT_SUPPORTED},
    RefusalCase{"CriticalClientControlModifySync",
                [](LDAP *ld, int *) {
                  return ldap_modify_ext_s(ld, "cn=a", kMods, nullptr, kClientControls);
                },
                3, LDAP_NOT_SUPPORTED},
    RefusalCase{"CriticalClientControlAddSync",
                [](LDAP *ld, int *) {
                  return ldap_add_ext_s(ld, "cn=a", kEntry, nullptr, kClientControls);
                },
                3, LDAP_NOT_SUPPORTED},
    RefusalCase{"CriticalClientControlRenameSync",
                [](LDAP *ld, int *) {
                  return ldap_rename_s(ld, "cn=a", "cn=b", nullptr, 1, nullptr, kClientControls);
                },
                3, LDAP_NOT_SUPPORTED},
    RefusalCase{"CriticalClientControlDeleteSync",
                [](LDAP *ld, int *) {
                  return ldap_delete_ext_s(ld, "cn=a", nullptr, kClientControls);
                },
                3, LDAP_NOT_SUPPORTED},
    RefusalCase{"CriticalClientControlCompareSync",
                [](LDAP *ld, int *) {
                  struct berval v = BER_BVC("a");
                  return ldap_compare_ext_s(ld, "cn=a", "cn", &v, nullptr, kClientControls);
                },
                3, LDAP_NOT_SUPPORTED}),
    vds_test::ByName());

TEST_F(RequestTest, HistoricFormsRefuseTheSessionsCriticalClientControls) {
  Connect();
  ASSERT_EQ(ldap_set_option(ld_, LDAP_OPT_CLIENT_CONTROLS, kClientControls), LDAP_OPT_SUCCESS);
  EXPECT_EQ(ldap_modify(ld_, "cn=a", kMods), -1);
  EXPECT_EQ(ldap_add(ld_, "cn=a", kEntry), -1);
  EXPECT_EQ(ldap_modrdn(ld_, "cn=a", "cn=b"), -1);
  EXPECT_EQ(ldap_delete(ld_, "cn=a"), -1);
  EXPECT_EQ(ldap_compare(ld_, "cn=a", "cn", "a"), -1);
  EXPECT_EQ(ld_->ld_errno, LDAP_NOT_SUPPORTED);
  EXPECT_EQ(ldap_delete_s(ld_, "cn=a"), LDAP_NOT_SUPPORTED);
  EXPECT_TRUE(NothingSent());
  // The unbind refuses them as well.
  EXPECT_EQ(ldap_unbind_ext(ld_, nullptr, nullptr), LDAP_NOT_SUPPORTED);
  ldap_destroy(ld_);
  ld_ = nullptr;
}

struct SyncCase {
  const char *name;
  std::function<int(LDAP *)> call;
  std::string response;
  int rc;
};
using SyncForms = RequestTable<SyncCase>;

TEST_P(SyncForms, ReturnTheResponsesCode) {
  const SyncCase &c = GetParam();
  AnswerOnce(c.response);
  Connect();
  EXPECT_EQ(c.call(ld_), c.rc);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyncForms, ::testing::Values(
    SyncCase{"ModifyExt",
             [](LDAP *ld) { return ldap_modify_ext_s(ld, "cn=a", kMods, kControls, nullptr); },
             Result(1, LDAP_RES_MODIFY, LDAP_NO_SUCH_OBJECT, "dc=x"), LDAP_NO_SUCH_OBJECT},
    SyncCase{"Modify", [](LDAP *ld) { return ldap_modify_s(ld, "cn=a", kMods); },
             Result(1, LDAP_RES_MODIFY, LDAP_SUCCESS), LDAP_SUCCESS},
    SyncCase{"AddExt",
             [](LDAP *ld) { return ldap_add_ext_s(ld, "cn=a", kEntry, nullptr, nullptr); },
             Result(1, LDAP_RES_ADD, LDAP_ALREADY_EXISTS), LDAP_ALREADY_EXISTS},
    SyncCase{"Add", [](LDAP *ld) { return ldap_add_s(ld, "cn=a", kEntry); },
             Result(1, LDAP_RES_ADD, LDAP_OBJECT_CLASS_VIOLATION, "", "no structural class"),
             LDAP_OBJECT_CLASS_VIOLATION},
    SyncCase{"Rename",
             [](LDAP *ld) {
               return ldap_rename_s(ld, "cn=a", "cn=b", "ou=x", 1, nullptr, nullptr);
             },
             Result(1, LDAP_RES_MODDN, LDAP_SUCCESS), LDAP_SUCCESS},
    SyncCase{"Rename2", [](LDAP *ld) { return ldap_rename2_s(ld, "cn=a", "cn=b", nullptr, 1); },
             Result(1, LDAP_RES_MODDN, LDAP_NOT_ALLOWED_ON_RDN), LDAP_NOT_ALLOWED_ON_RDN},
    SyncCase{"Modrdn2", [](LDAP *ld) { return ldap_modrdn2_s(ld, "cn=a", "cn=b", 0); },
             Result(1, LDAP_RES_MODDN, LDAP_ALREADY_EXISTS), LDAP_ALREADY_EXISTS},
    SyncCase{"Modrdn", [](LDAP *ld) { return ldap_modrdn_s(ld, "cn=a", "cn=b"); },
             Result(1, LDAP_RES_MODDN, LDAP_SUCCESS), LDAP_SUCCESS},
    SyncCase{"DeleteExt", [](LDAP *ld) { return ldap_delete_ext_s(ld, "cn=a", nullptr, nullptr); },
             Result(1, LDAP_RES_DELETE, LDAP_NOT_ALLOWED_ON_NONLEAF), LDAP_NOT_ALLOWED_ON_NONLEAF},
    SyncCase{"Delete", [](LDAP *ld) { return ldap_delete_s(ld, "cn=a"); },
             Result(1, LDAP_RES_DELETE, LDAP_INSUFFICIENT_ACCESS), LDAP_INSUFFICIENT_ACCESS},
    SyncCase{"CompareExtTrue",
             [](LDAP *ld) {
               struct berval v = BER_BVC("a");
               return ldap_compare_ext_s(ld, "cn=a", "cn", &v, nullptr, nullptr);
             },
             Result(1, LDAP_RES_COMPARE, LDAP_COMPARE_TRUE), LDAP_COMPARE_TRUE},
    SyncCase{"CompareFalse", [](LDAP *ld) { return ldap_compare_s(ld, "cn=a", "cn", "b"); },
             Result(1, LDAP_RES_COMPARE, LDAP_COMPARE_FALSE), LDAP_COMPARE_FALSE},
    SyncCase{"UndecodableResponse", [](LDAP *ld) { return ldap_delete_s(ld, "cn=a"); },
             FromHex("3005""020101""6b00"), LDAP_DECODING_ERROR}),
    vds_test::ByName());

TEST_F(RequestTest, SynchronousFormWithoutAResponse) {
  // The server goes away: the session's code comes back.
  peer_.Accept().Receive().Close();
  Connect();
  EXPECT_EQ(ldap_delete_s(ld_, "cn=a"), LDAP_SERVER_DOWN);
}

}  // namespace
