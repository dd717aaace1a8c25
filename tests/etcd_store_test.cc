/*
 * Checks how a control record kept under one etcd key is named, read, written, listed and
 * restored, against a fake etcd and a fake environment. A name passes through etcd_settings, which
 * combines it with the ETCDCTL_ variables, and the resulting settings build an EtcdStore that
 * sends its requests to the fake. Tests then compare the outcome, the requests and their order,
 * and the keys left behind. A version links the calls: read or a successful write gives one, and
 * the next write or restore must hand it back, so that a record changed in between is not
 * overwritten. Error texts are compared word for word, so rewording one means changing it here
 * too.
 */
#include "control/etcd_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "control/control_file.h"
#include "control/file_store.h"
#include "tests/fake_etcd.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

using Json = nlohmann::json;
using Found = EtcdStore::Found;
using Written = EtcdStore::Written;

// The addresses as etcd_settings makes them out of kName, scheme included. The fake's faults are
// set per member under these strings, so they must match the endpoints in kName exactly.
constexpr const char* kA = "http://a:1";
constexpr const char* kB = "http://b:2";
// Two members, so that a test can see whether a failure at the first sends the request on to the
// second or ends it there. They are asked in the order written.
constexpr const char* kName = "etcd://a:1,b:2/jobs/day";

// Fixture with an empty environment and two healthy members unless a test changes them. Tests that
// need several independent clusters create their own FakeEtcd instead, because the recorded calls
// and keys of etcd_ pile up over a whole test.
class EtcdStoreTest : public ::testing::Test {
 protected:
  FakePlatform os_;
  FakeEtcd etcd_;

  // Builds a store through etcd_settings, as a real name would be. The environment is read at this
  // call, so a test must fill os_ before it. Each store starts again at the first member; what an
  // earlier one learnt about which member answers is not carried over.
  EtcdStore store(const std::string& name = kName) {
    EtcdSettings settings;
    std::string message;
    // EXPECT and not ASSERT, since a fatal assertion only works in a function that returns void.
    EXPECT_TRUE(etcd_settings(os_, name, settings, message)) << message;
    return EtcdStore(etcd_, settings, name);
  }
  // Parses the request with this number, counted from 0 over the whole test or since the last
  // clear. Requests to members that are down count too. at() throws for a number never reached,
  // which fails the test instead of reading past the end.
  Json body(size_t request) const { return Json::parse(etcd_.requests.at(request).body); }
};

TEST(EtcdName, OnlyTheEtcdSchemeNamesARecord) {
  EXPECT_TRUE(is_etcd_name("etcd://a:1/k"));
  EXPECT_TRUE(is_etcd_name("etcd:///k"));
  EXPECT_FALSE(is_etcd_name("/tmp/etcd://a:1/k"));
  EXPECT_FALSE(is_etcd_name("ETCD://a:1/k"));
  EXPECT_FALSE(is_etcd_name("day.qvn"));
}

TEST(EtcdName, HostsKeyAndTlsFromTheNameAndTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> environment;
    std::vector<std::string> endpoints;
    const char* key;
  };
  // Just the first slash after the hosts is a separator, so a//jobs/day style names keep a key
  // that starts with a slash. Endpoints from the variable may have spaces and a closing slash,
  // which are dropped. One https endpoint makes those without a scheme https as well, and so does
  // a CA file.
  const Case cases[] = {
      {"etcd://127.0.0.1:2379/k", {}, {"http://127.0.0.1:2379"}, "k"},
      {"etcd://a:1,b:2,c:3/jobs/day", {}, {"http://a:1", "http://b:2", "http://c:3"}, "jobs/day"},
      {"etcd://a:1//jobs/day", {}, {"http://a:1"}, "/jobs/day"},
      {"etcd://[::1]:2379/k", {}, {"http://[::1]:2379"}, "k"},
      {"etcd:///k", {{"ETCDCTL_ENDPOINTS", "http://x:5, y:6/"}}, {"http://x:5", "http://y:6"}, "k"},
      {"etcd:///k",
       {{"ETCDCTL_ENDPOINTS", "https://x:5,y:6"}},
       {"https://x:5", "https://y:6"},
       "k"},
      {"etcd://a:1,b:2/k", {{"ETCDCTL_CACERT", "/ca.pem"}}, {"https://a:1", "https://b:2"}, "k"},
      // The name's hosts win over the environment's.
      {"etcd://a:1/k", {{"ETCDCTL_ENDPOINTS", "x:5"}}, {"http://a:1"}, "k"},
  };
  for (const Case& c : cases) {
    // A new platform for each case, so that no variable of the case before shows through.
    FakePlatform os;
    os.environment_values = c.environment;
    EtcdSettings settings;
    std::string message;
    ASSERT_TRUE(etcd_settings(os, c.name, settings, message)) << c.name << ": " << message;
    EXPECT_EQ(c.endpoints, settings.endpoints) << c.name;
    EXPECT_EQ(c.key, settings.key) << c.name;
  }
}

TEST(EtcdName, BadNamesAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    const char* message;
  };
  // A port must lie between 1 and 65535, hence the cases 0 and 65536 just outside. An empty entry
  // between two commas is an error and is not skipped, and a user in front of the host is refused,
  // as the user comes from the environment.
  const Case cases[] = {
      {"etcd://a:1",
       "Error: Bad etcd control record name etcd://a:1: it names no key "
       "(etcd://HOST:PORT/KEY)\n"},
      {"etcd://a:1/",
       "Error: Bad etcd control record name etcd://a:1/: it names no key "
       "(etcd://HOST:PORT/KEY)\n"},
      {"etcd:///k",
       "Error: Bad etcd control record name etcd:///k: it names no endpoint, and "
       "ETCDCTL_ENDPOINTS is not set\n"},
      {"etcd://a/k", "Error: Bad etcd control record name etcd://a/k: \"a\" is no HOST:PORT\n"},
      {"etcd://a:0/k",
       "Error: Bad etcd control record name etcd://a:0/k: \"a:0\" is no HOST:PORT\n"},
      {"etcd://a:65536/k",
       "Error: Bad etcd control record name etcd://a:65536/k: \"a:65536\" is no HOST:PORT\n"},
      {"etcd://a:1,,b:2/k",
       "Error: Bad etcd control record name etcd://a:1,,b:2/k: \"\" is no "
       "HOST:PORT\n"},
      {"etcd://u@a:1/k",
       "Error: Bad etcd control record name etcd://u@a:1/k: \"u@a:1\" is no HOST:PORT\n"},
  };
  for (const Case& c : cases) {
    FakePlatform os;
    EtcdSettings settings;
    std::string message;
    EXPECT_FALSE(etcd_settings(os, c.name, settings, message)) << c.name;
    EXPECT_EQ(c.message, message);
  }
}

TEST(EtcdName, TheUserAndPasswordComeFromEtcdctlsVariables) {
  FakePlatform os;
  EtcdSettings settings;
  std::string message;
  // The split is at the first colon only: quorvin:s3cret:x gives the user quorvin and the password
  // s3cret:x, so a password may itself hold colons.
  os.environment_values = {
      {"ETCDCTL_USER", "quorvin:s3cret:x"}, {"ETCDCTL_CERT", "/c.pem"}, {"ETCDCTL_KEY", "/k.pem"}};
  ASSERT_TRUE(etcd_settings(os, "etcd://a:1/k", settings, message));
  EXPECT_EQ("quorvin", settings.user);
  EXPECT_EQ("s3cret:x", settings.password);
  EXPECT_EQ("/c.pem", settings.tls.cert_file);
  EXPECT_EQ("/k.pem", settings.tls.key_file);
  // A client certificate and key alone do not turn the endpoint into https, unlike a CA file.
  EXPECT_EQ(std::vector<std::string>{"http://a:1"}, settings.endpoints);

  // Start from empty settings, or the password of the first part could still be there and hide
  // that ETCDCTL_PASSWORD was not read.
  settings = EtcdSettings();
  os.environment_values = {{"ETCDCTL_USER", "quorvin"}, {"ETCDCTL_PASSWORD", "pw"}};
  ASSERT_TRUE(etcd_settings(os, "etcd://a:1/k", settings, message));
  EXPECT_EQ("pw", settings.password);

  os.environment_values = {{"ETCDCTL_USER", "quorvin"}};
  EXPECT_FALSE(etcd_settings(os, "etcd://a:1/k", settings, message));
  EXPECT_EQ(
      "Error: ETCDCTL_USER gives no password for etcd://a:1/k: set it as name:password or in "
      "ETCDCTL_PASSWORD\n",
      message);
}

TEST_F(EtcdStoreTest, ALinearizableReadOfTheKeyGivesItsRecordAndRevision) {
  etcd_.put("other", "x");
  etcd_.put("jobs/day", "@day\n$ \n#0:00;3/7/2024\n");
  EtcdStore records = store();
  const EtcdStore::Reading reading = records.read();
  EXPECT_EQ(Found::kRecord, reading.found);
  EXPECT_EQ("@day\n$ \n#0:00;3/7/2024\n", reading.record);
  // An empty etcd is at revision 1 and each put adds one: "other" gets 2 and the record 3. The
  // version is that number as text, the form in which etcd's JSON carries 64-bit integers.
  EXPECT_EQ("3", reading.version);
  ASSERT_EQ(1u, etcd_.requests.size());
  const HttpRequest& request = etcd_.requests[0];
  EXPECT_EQ("http://a:1/v3/kv/range", request.url);
  // The key travels in base64. With serializable true a member could answer from its own, possibly
  // outdated, copy; false makes it confirm with the cluster first, so the version read is current.
  EXPECT_EQ(Json({{"key", "am9icy9kYXk="}, {"serializable", false}}), body(0));
  // Both time limits go with the request; without them a silent member could hold up the run and
  // the next one would never be asked.
  EXPECT_EQ(kEtcdConnectMs, request.connect_ms);
  EXPECT_EQ(kEtcdRequestMs, request.total_ms);
}

TEST_F(EtcdStoreTest, AWriteComparesTheRevisionReadOrThatTheKeyIsStillAbsent) {
  EtcdStore records = store();
  EtcdStore::Reading reading = records.read();
  ASSERT_EQ(Found::kAbsent, reading.found);
  EtcdStore::Writing writing = records.write_if_unchanged("first", reading.version);
  EXPECT_EQ(Written::kWritten, writing.written);
  EXPECT_EQ("2", writing.version);
  // An absent key has create_revision 0 in etcd, so this compare holds only as long as nobody has
  // created the key. Compare and put are in one transaction, which leaves no gap for another
  // writer.
  EXPECT_EQ(Json::array({{{"key", "am9icy9kYXk="},
                          {"target", "CREATE"},
                          {"result", "EQUAL"},
                          {"create_revision", "0"}}}),
            body(1)["compare"]);
  EXPECT_EQ(Json::array({{{"request_put", {{"key", "am9icy9kYXk="}, {"value", "Zmlyc3Q="}}}}}),
            body(1)["success"]);

  // Another run wrote in between: this one's write is refused and nothing changes.
  etcd_.put("jobs/day", "theirs");
  writing = records.write_if_unchanged("second", writing.version);
  EXPECT_EQ(Written::kChanged, writing.written);
  EXPECT_EQ("theirs", etcd_.keys["jobs/day"].value);
  // For an existing record the compare is on the revision of its last change. The first write made
  // it 2 and the other run's put 3, so the compare with 2 fails and the put is not carried out.
  EXPECT_EQ("MOD", body(2)["compare"][0]["target"]);
  EXPECT_EQ("2", body(2)["compare"][0]["mod_revision"]);

  // Only a fresh read gives the version that lets the write through; the refused one must not
  // simply be repeated with the old version.
  reading = records.read();
  EXPECT_EQ(Written::kWritten, records.write_if_unchanged("second", reading.version).written);
  EXPECT_EQ("second", etcd_.keys["jobs/day"].value);
  // A write without a version has nothing to compare with: it is refused, unsent.
  const size_t sent = etcd_.requests.size();
  writing = records.write_if_unchanged("third", "");
  EXPECT_EQ(Written::kFailed, writing.written);
  EXPECT_EQ(
      "Error: Unable to write control record etcd://a:1,b:2/jobs/day: no revision to compare "
      "with\n",
      writing.message);
  EXPECT_EQ(sent, etcd_.requests.size());
  EXPECT_EQ("second", etcd_.keys["jobs/day"].value);
  // An answer that says outright that the compare failed is another writer's, not a lost one.
  etcd_.canned["/v3/kv/txn"] = HttpAnswer{HttpAnswer::kAnswered, 200,
                                          R"({"header":{"revision":"9"},"succeeded":false})", ""};
  EXPECT_EQ(Written::kChanged, records.write_if_unchanged("fourth", "3").written);
}

TEST_F(EtcdStoreTest, RecordsOfEveryLengthSurviveTheRoundTrip) {
  EtcdStore records = store();
  // Lengths 0 to 4 go through each kind of base64 padding: none, two signs, one sign, none, two.
  // The last record has the byte 0xff, which is not valid UTF-8 and would not survive as plain
  // JSON text. The empty record must come back as a record and not as absent.
  for (const std::string record : {"", "a", "ab", "abc", "abcd", "@day\n$echo \xff\x01\n#0:00\n"}) {
    EtcdStore::Reading reading = records.read();
    // The first pass finds the key absent and the later ones find the record of the pass before,
    // so both are accepted here and only a failure stops the test.
    ASSERT_NE(Found::kFailed, reading.found) << reading.message;
    ASSERT_EQ(Written::kWritten, records.write_if_unchanged(record, reading.version).written);
    EXPECT_EQ(record, etcd_.keys["jobs/day"].value);
    reading = records.read();
    EXPECT_EQ(Found::kRecord, reading.found);
    EXPECT_EQ(record, reading.record);
  }
}

TEST_F(EtcdStoreTest, AMemberThatCannotBeReachedIsPassedOverForTheNext) {
  // A refused connection means that the request was not sent, so it can go to the next member at
  // once, without first finding out whether it was carried out.
  etcd_.down = {kA};
  etcd_.put("jobs/day", "r");
  EtcdStore records = store();
  const EtcdStore::Reading reading = records.read();
  EXPECT_EQ(Found::kRecord, reading.found);
  EXPECT_EQ(Written::kWritten, records.write_if_unchanged("s", reading.version).written);
  // The member that answered is asked first from then on.
  EXPECT_EQ((std::vector<std::string>{"range http://a:1", "range http://b:2", "txn http://b:2"}),
            etcd_.calls);
}

TEST_F(EtcdStoreTest, NoMemberAnsweringFailsNamingEachAndWhy) {
  etcd_.down = {kA};
  etcd_.no_quorum = {kB};
  EtcdStore records = store();
  EtcdStore::Reading reading = records.read();
  EXPECT_EQ(Found::kFailed, reading.found);
  // Member b was reached but has no leader, and a was not reached at all: that is enough for "no
  // quorum". Below, with both down, the same words are missing.
  EXPECT_EQ(
      "Error: Unable to read control record etcd://a:1,b:2/jobs/day: no quorum: http://a:1: "
      "Connection refused; http://b:2: etcdserver: no leader\n",
      reading.message);
  // A write that reached no member may be reported as not written.
  etcd_.no_quorum.clear();
  etcd_.down = {kA, kB};
  const EtcdStore::Writing writing = records.write_if_unchanged("r", "0");
  EXPECT_EQ(Written::kFailed, writing.written);
  EXPECT_EQ(
      "Error: Unable to write control record etcd://a:1,b:2/jobs/day: http://a:1: Connection "
      "refused; http://b:2: Connection refused\n",
      writing.message);
  EXPECT_TRUE(etcd_.keys.empty());
}

TEST_F(EtcdStoreTest, AServerErrorWithoutAnEtcdCodeSendsTheRequestToTheNextMember) {
  // A proxy in front of member a answers for it: the member behind it may be down, the
  // others not.
  etcd_.in_front[kA] =
      HttpAnswer{HttpAnswer::kAnswered, 502, "<html><h1>502 Bad Gateway</h1></html>", ""};
  etcd_.put("jobs/day", "r");
  const EtcdStore::Reading reading = store().read();
  EXPECT_EQ(Found::kRecord, reading.found) << reading.message;
  EXPECT_EQ((std::vector<std::string>{"range http://a:1", "range http://b:2"}), etcd_.calls);
  // A write that met it is learnt from the record, and made at the next member.
  etcd_.calls.clear();
  // This is a new store, so it starts at a again. The 502 leaves open whether the write was
  // carried out, so the record is read first, at a and then at b. Its version is still the one
  // given, so the write is made again at b.
  EXPECT_EQ(Written::kWritten, store().write_if_unchanged("s", reading.version).written);
  EXPECT_EQ((std::vector<std::string>{"txn http://a:1", "range http://a:1", "range http://b:2",
                                      "txn http://b:2"}),
            etcd_.calls);
  EXPECT_EQ("s", etcd_.keys["jobs/day"].value);
}

TEST_F(EtcdStoreTest, WhatAMemberCannotServeIsWordedForWhatItIs) {
  HttpAnswer too_large{HttpAnswer::kNoAnswer, 0, "", "the answer is too large"};
  too_large.trouble = HttpAnswer::kTooLarge;
  HttpAnswer no_http{HttpAnswer::kNoAnswer, 0, "", "Received HTTP/0.9 when not allowed"};
  no_http.trouble = HttpAnswer::kNotHttp;
  HttpAnswer expired{HttpAnswer::kNotSent, 0, "", "certificate has expired"};
  expired.trouble = HttpAnswer::kCertificateExpired;
  const HttpAnswer not_found{HttpAnswer::kAnswered, 404, "404 page not found", ""};
  // The kind of failure decides whether the next member is asked. Too large an answer or a status
  // 404 ends the request at the first member; no HTTP or an expired certificate is put down to
  // that member, so b is asked too and both appear in the message.
  const struct {
    const char* what;
    HttpAnswer answer;
    const char* message;
    std::vector<std::string> calls;
  } cases[] = {
      // The same key is as large at every member: one is asked, not all.
      {"an answer too large",
       too_large,
       "http://a:1: the answer is too large",
       {"range http://a:1"}},
      {"a server that speaks no HTTP",
       no_http,
       "http://a:1: not an etcd endpoint: Received HTTP/0.9 when not allowed; http://b:2: not an "
       "etcd endpoint: Received HTTP/0.9 when not allowed",
       {"range http://a:1", "range http://b:2"}},
      {"an HTTP server that is no etcd",
       not_found,
       "http://a:1: not an etcd endpoint: HTTP status 404",
       {"range http://a:1"}},
      {"an expired certificate",
       expired,
       "http://a:1: the member's certificate has expired: certificate has expired; http://b:2: "
       "the member's certificate has expired: certificate has expired",
       {"range http://a:1", "range http://b:2"}},
  };
  for (const auto& c : cases) {
    FakeEtcd etcd;
    // Both members give the same answer, so the calls show whether the second was asked and not
    // whether it would have helped.
    etcd.in_front = {{kA, c.answer}, {kB, c.answer}};
    EtcdSettings settings;
    std::string message;
    ASSERT_TRUE(etcd_settings(os_, kName, settings, message));
    const EtcdStore::Reading reading = EtcdStore(etcd, settings, kName).read();
    EXPECT_EQ(Found::kFailed, reading.found) << c.what;
    EXPECT_EQ(std::string("Error: Unable to read control record etcd://a:1,b:2/jobs/day: ") +
                  c.message + "\n",
              reading.message)
        << c.what;
    EXPECT_EQ(c.calls, etcd.calls) << c.what;
  }
}

TEST_F(EtcdStoreTest, NoQuorumIsSaidWhenEveryMemberReachedCannotCommit) {
  // "No quorum" needs at least one member that was reached, and each one reached must have timed
  // out or had no leader. Members that are down do not count against it. A 502 without an etcd
  // error does, since it tells nothing about the cluster.
  const struct {
    const char* what;
    std::function<void(FakeEtcd&)> set_up;
    bool no_quorum;
  } cases[] = {
      {"all without a leader",
       [](FakeEtcd& etcd) {
         etcd.no_quorum = {kA, kB};
       },
       true},
      {"all timed out",
       [](FakeEtcd& etcd) {
         etcd.silent = {kA, kB};
       },
       true},
      {"one down, one without a leader",
       [](FakeEtcd& etcd) {
         etcd.down = {kA};
         etcd.no_quorum = {kB};
       },
       true},
      // Nobody reached says nothing of the cluster's quorum.
      {"all down",
       [](FakeEtcd& etcd) {
         etcd.down = {kA, kB};
       },
       false},
      {"one without a leader, one no etcd",
       [](FakeEtcd& etcd) {
         etcd.no_quorum = {kA};
         etcd.in_front[kB] = HttpAnswer{HttpAnswer::kAnswered, 502, "", ""};
       },
       false},
  };
  for (const auto& c : cases) {
    FakeEtcd etcd;
    c.set_up(etcd);
    EtcdSettings settings;
    std::string message;
    ASSERT_TRUE(etcd_settings(os_, kName, settings, message));
    const EtcdStore::Reading reading = EtcdStore(etcd, settings, kName).read();
    EXPECT_EQ(Found::kFailed, reading.found) << c.what;
    const std::string start = "Error: Unable to read control record etcd://a:1,b:2/jobs/day: ";
    // rfind with position 0 looks at the start of the text only, so this asks whether the message
    // begins with these words.
    EXPECT_EQ(c.no_quorum, reading.message.rfind(start + "no quorum: http://a:1: ", 0) == 0)
        << c.what << ": " << reading.message;
  }
}

TEST_F(EtcdStoreTest, AWriteAMemberRefusedForWantOfALeaderIsNotTriedElsewhere) {
  // Its proposal may still be carried out: trying another member could store it twice.
  etcd_.canned["/v3/kv/txn"] = HttpAnswer{
      HttpAnswer::kAnswered, 503, R"({"code":14,"message":"etcdserver: leader changed"})", ""};
  // A read moves on to the next member when one has no leader; this write stays at a. The canned
  // answer stores nothing, so each reading finds the key still absent and the write is repeated,
  // up to three attempts in all.
  EtcdStore records = store();
  const EtcdStore::Writing writing = records.write_if_unchanged("r", "0");
  EXPECT_EQ(Written::kFailed, writing.written);
  // Each time the record is read again and found unchanged, the write is made again.
  EXPECT_EQ((std::vector<std::string>{"txn http://a:1", "range http://a:1", "txn http://a:1",
                                      "range http://a:1", "txn http://a:1", "range http://a:1"}),
            etcd_.calls);
  // The last reading found the record unchanged, yet the message speaks of a lost answer, because
  // the proposal could still be carried out later.
  EXPECT_EQ(
      "Error: The answer to the write of control record etcd://a:1,b:2/jobs/day was lost "
      "(http://a:1: etcdserver: leader changed): the run may be recorded without its action\n",
      writing.message);
}

TEST_F(EtcdStoreTest, ALostAnswerIsLearntFromTheRevision) {
  // Not carried out: the revision is unchanged, so the write is made again elsewhere.
  etcd_.lose_answer[kA] = false;
  EtcdStore records = store();
  EtcdStore::Writing writing = records.write_if_unchanged("r", "0");
  EXPECT_EQ(Written::kWritten, writing.written);
  EXPECT_EQ("r", etcd_.keys["jobs/day"].value);
  EXPECT_EQ((std::vector<std::string>{"txn http://a:1", "range http://a:1", "range http://b:2",
                                      "txn http://b:2"}),
            etcd_.calls);

  // Carried out, answer lost: the record has changed, and whose write that was cannot be
  // told, so the run must not take it for its own.
  FakeEtcd etcd;
  etcd.lose_answer[kA] = true;
  EtcdSettings settings;
  std::string message;
  ASSERT_TRUE(etcd_settings(os_, kName, settings, message));
  EtcdStore other(etcd, settings, kName);
  writing = other.write_if_unchanged("r", "0");
  // This is kFailed and not kChanged: the new revision may well come from this very write, and
  // kChanged would claim that it was someone else's.
  EXPECT_EQ(Written::kFailed, writing.written);
  EXPECT_EQ(
      "Error: The answer to the write of control record etcd://a:1,b:2/jobs/day was lost "
      "(http://a:1: Operation timed out after 2000 milliseconds with 0 bytes received), and the "
      "record has changed since: the run may be recorded without its action\n",
      writing.message);

  // And when it cannot be read again either.
  FakeEtcd silent;
  silent.lose_answer[kA] = false;
  silent.down = {kB};
  EtcdStore unreadable(silent, settings, kName);
  // The write times out at a, the reading after it does too, and b is down. The message then holds
  // both reasons, the write's and the reading's, since neither outcome can be ruled out.
  writing = unreadable.write_if_unchanged("r", "0");
  EXPECT_EQ(Written::kFailed, writing.written);
  EXPECT_EQ(
      "Error: The answer to the write of control record etcd://a:1,b:2/jobs/day was lost "
      "(http://a:1: Operation timed out after 2000 milliseconds with 0 bytes received), and the "
      "record cannot be read again (no quorum: http://a:1: Operation timed out after 2000 "
      "milliseconds with 0 bytes received; http://b:2: Connection refused): the run may be "
      "recorded without its action\n",
      writing.message);
}

TEST_F(EtcdStoreTest, AnAuthenticatedUserSendsItsTokenAndNeverShowsItsPassword) {
  etcd_.user = "quorvin";
  etcd_.password = "s3cret";
  os_.environment_values = {{"ETCDCTL_USER", "quorvin:s3cret"}};
  etcd_.down = {kA};
  EtcdStore records = store();
  EtcdStore::Reading reading = records.read();
  ASSERT_EQ(Found::kAbsent, reading.found) << reading.message;
  EXPECT_EQ(Written::kWritten, records.write_if_unchanged("r", reading.version).written);
  // One login serves both requests: the token from b is kept for the write. Logging in passes over
  // a member that is down, just as a read does.
  EXPECT_EQ((std::vector<std::string>{"auth http://a:1", "auth http://b:2", "range http://b:2",
                                      "txn http://b:2"}),
            etcd_.calls);
  // Request 0 is the login tried at a, so request 1 is the one that b answered.
  EXPECT_EQ(Json({{"name", "quorvin"}, {"password", "s3cret"}}), body(1));

  // A wrong password is final: no other member is asked, and the message keeps it secret.
  FakeEtcd etcd;
  etcd.user = "quorvin";
  etcd.password = "right";
  os_.environment_values = {{"ETCDCTL_USER", "quorvin:wrong-pw"}};
  EtcdSettings settings;
  std::string message;
  ASSERT_TRUE(etcd_settings(os_, kName, settings, message));
  EtcdStore refused(etcd, settings, kName);
  reading = refused.read();
  EXPECT_EQ(Found::kFailed, reading.found);
  EXPECT_EQ(
      "Error: Unable to read control record etcd://a:1,b:2/jobs/day: http://a:1: authentication "
      "failed: etcdserver: authentication failed, invalid user ID or password\n",
      reading.message);
  EXPECT_EQ(std::vector<std::string>{"auth http://a:1"}, etcd.calls);

  // A password that is no UTF-8 is refused like any wrong one.
  os_.environment_values = {{"ETCDCTL_USER", "quorvin:\xff\xfe"}};
  ASSERT_TRUE(etcd_settings(os_, kName, settings, message));
  EtcdStore not_utf8(etcd, settings, kName);
  EXPECT_EQ(Found::kFailed, not_utf8.read().found);
  EXPECT_EQ(std::string::npos, etcd.requests.back().body.find('\xff'));
}

TEST_F(EtcdStoreTest, AnswersThatAreNoEtcdAnswersFailTheRead) {
  constexpr const char* kNotEtcd = "not an etcd endpoint: its answer is no JSON object";
  constexpr const char* kNoHeader = "not an etcd endpoint: its answer has no etcd header";
  constexpr const char* kBad = "the answer is no etcd answer";
  // The checks run from the outside in: first a JSON object, then a header that is itself an
  // object, then the contents. A single key can have one record at most, so two entries are
  // refused, as are a missing or non-numeric revision and broken base64.
  const struct {
    const char* body;
    const char* reason;
  } cases[] = {
      {"not json", kNotEtcd},
      {"<html><body>Welcome</body></html>", kNotEtcd},
      {R"([1])", kNotEtcd},
      // JSON of another service: no header, which every answer of etcd has.
      {R"({"status":"ok"})", kNoHeader},
      {R"({"header":1})", kNoHeader},
      {R"({"kvs":[{"mod_revision":"5","value":"YQ=="}]})", kNoHeader},
      {R"({"header":{},"kvs":[{"mod_revision":"x","value":"YQ=="}]})", kBad},
      {R"({"header":{},"kvs":[{"mod_revision":"5","value":"Y"}]})", kBad},
      {R"({"header":{},"kvs":[{"mod_revision":"5","value":"Y==="}]})", kBad},
      {R"({"header":{},"kvs":[{"mod_revision":"5","value":"YQ=a"}]})", kBad},
      {R"({"header":{},"kvs":[{"mod_revision":"5","value":7}]})", kBad},
      {R"({"header":{},"kvs":[{"mod_revision":"5"},{"mod_revision":"6"}]})", kBad},
      {R"({"header":{},"kvs":[{"value":"YQ=="}]})", kBad},
      {R"({"header":{},"kvs":{}})", kBad},
  };
  for (const auto& c : cases) {
    FakeEtcd etcd;
    etcd.canned["/v3/kv/range"] = HttpAnswer{HttpAnswer::kAnswered, 200, c.body, ""};
    EtcdSettings settings;
    std::string message;
    ASSERT_TRUE(etcd_settings(os_, kName, settings, message));
    EtcdStore records(etcd, settings, kName);
    const EtcdStore::Reading reading = records.read();
    EXPECT_EQ(Found::kFailed, reading.found) << c.body;
    // Here the reason stands alone, without a member's address in front of it.
    EXPECT_EQ(std::string("Error: Unable to read control record etcd://a:1,b:2/jobs/day: ") +
                  c.reason + "\n",
              reading.message)
        << c.body;
  }
}

TEST_F(EtcdStoreTest, AListingReadsFromThePrefixUpToTheFirstKeyPastIt) {
  // The end of a range is not part of it, so it must be the first key past the prefix: drop the
  // trailing 0xff bytes, which cannot be raised, and add one to the last byte left. For "jobs/"
  // the slash 0x2f becomes 0x30, the digit 0.
  const struct {
    const char* prefix;
    const char* range_end;  // in base64
  } cases[] = {
      {"jobs/", "am9iczA="},      // "jobs0"
      {"a\xff", "Yg=="},          // "b"
      {"a\xfe\xff\xff", "Yf8="},  // "a\xff"
      // Past every key that begins with 0xff bytes there is none: "\0", to the end.
      {"\xff\xff", "AA=="},
  };
  for (const auto& c : cases) {
    // Without this, body(0) would still be the request of the first case.
    etcd_.requests.clear();
    const EtcdStore::Listing listing = store(std::string("etcd://a:1,b:2/") + c.prefix).list(10);
    EXPECT_TRUE(listing.read) << listing.reason;
    ASSERT_EQ(1u, etcd_.requests.size());
    EXPECT_EQ(c.range_end, body(0).at("range_end")) << c.prefix;
    EXPECT_EQ(10, body(0).at("limit"));
  }
}

TEST_F(EtcdStoreTest, AListingGivesEachRecordByTheRestOfItsKeyAndRefusesEachTooLargeOne) {
  etcd_.put("jobs/a", "@day\n");
  etcd_.put("jobs/b", std::string(kLargestControlFile + 1, 'x'));
  etcd_.put("jobs/c", "");
  // This key is exactly the end of the range for "jobs/", so it must be missing from the listing.
  etcd_.put("jobs0", "@day\n");
  const EtcdStore::Listing listing = store("etcd://a:1,b:2/jobs/").list(10);
  ASSERT_TRUE(listing.read) << listing.reason;
  EXPECT_FALSE(listing.cut);
  ASSERT_EQ(3u, listing.records.size());
  EXPECT_EQ("a", listing.records[0].first);
  EXPECT_EQ(Found::kRecord, listing.records[0].second.found);
  EXPECT_EQ("@day\n", listing.records[0].second.record);
  EXPECT_EQ("b", listing.records[1].first);
  // One record that is too large fails by itself and leaves its neighbours readable. Its contents
  // are dropped, and the reason comes without the "Error: Unable to read" frame that a single read
  // puts around it.
  EXPECT_EQ(Found::kFailed, listing.records[1].second.found);
  EXPECT_EQ("the record is too large for a control record", listing.records[1].second.reason);
  EXPECT_EQ("", listing.records[1].second.record);
  // etcd leaves an empty value out.
  EXPECT_EQ("c", listing.records[2].first);
  EXPECT_EQ(Found::kRecord, listing.records[2].second.found);

  // Three records match and two are asked for, so the listing is marked as cut. The refused record
  // b counts towards the limit like the others.
  const EtcdStore::Listing cut = store("etcd://a:1,b:2/jobs/").list(2);
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(2u, cut.records.size());
}

TEST_F(EtcdStoreTest, AListingThatIsNoEtcdAnswerFailsWhole) {
  // The first two bodies have the wrong types: kvs must be an array and more a boolean. A key
  // outside the prefix cannot be given by the rest of its name, so it spoils the listing too.
  const char* bodies[] = {
      R"({"header":{},"kvs":{}})",
      R"({"header":{},"more":"yes"})",
      // No key, a key that is no base64, a key outside the prefix.
      R"({"header":{},"kvs":[{"mod_revision":"5","value":"YQ=="}]})",
      R"({"header":{},"kvs":[{"key":"am9icy9h=","mod_revision":"5","value":"YQ=="}]})",
      R"({"header":{},"kvs":[{"key":"b3RoZXIvZGF5","mod_revision":"5","value":"YQ=="}]})",
      // More than were asked for.
      R"({"header":{},"kvs":[{"key":"am9icy9h","mod_revision":"5"},{"key":"am9icy9i","mod_revision":"6"}]})",
  };
  for (const char* text : bodies) {
    etcd_.canned["/v3/kv/range"] = HttpAnswer{HttpAnswer::kAnswered, 200, text, ""};
    // The limit of 1 is what makes the last body wrong, as it holds two records. No part of a bad
    // answer is kept, so a caller cannot take a partial list for a complete one.
    const EtcdStore::Listing listing = store("etcd://a:1,b:2/jobs/").list(1);
    EXPECT_FALSE(listing.read) << text;
    EXPECT_EQ("the answer is no etcd answer", listing.reason) << text;
    EXPECT_TRUE(listing.records.empty()) << text;
  }
  // A server that is no etcd, whatever it answers.
  for (const char* text : {"not json", R"([1])", R"({"kvs":[]})"}) {
    etcd_.canned["/v3/kv/range"] = HttpAnswer{HttpAnswer::kAnswered, 200, text, ""};
    const EtcdStore::Listing listing = store("etcd://a:1,b:2/jobs/").list(1);
    EXPECT_FALSE(listing.read) << text;
    EXPECT_EQ(0u, listing.reason.find("not an etcd endpoint: ")) << listing.reason;
  }
}

TEST_F(EtcdStoreTest, ARecordLargerThanAControlFileIsRefused) {
  // One byte over the limit; the read must fail as a whole and not hand over a shortened record.
  etcd_.put("jobs/day", std::string(kLargestControlFile + 1, 'x'));
  EtcdStore records = store();
  EXPECT_EQ(
      "Error: Unable to read control record etcd://a:1,b:2/jobs/day: the record is too large for "
      "a control record\n",
      records.read().message);
}

TEST_F(EtcdStoreTest, RestorePutsTheFormerRecordBackOnlyOverItsOwnWrite) {
  etcd_.put("jobs/day", "old");
  EtcdStore records = store();
  const EtcdStore::Reading former = records.read();
  EtcdStore::Writing mine = records.write_if_unchanged("new", former.version);
  ASSERT_EQ(Written::kWritten, mine.written);
  // The compare is with the version of the own write, not with that of the former record: "old" is
  // at 2, "new" at 3, so restore needs 3. Putting "old" back is a new write, which moves the
  // revision on again.
  EXPECT_EQ(Written::kWritten, records.restore(former, mine.version).written);
  EXPECT_EQ("old", etcd_.keys["jobs/day"].value);

  // Another run has written since: its record stays.
  mine = records.write_if_unchanged("new", records.read().version);
  etcd_.put("jobs/day", "theirs");
  EXPECT_EQ(Written::kChanged, records.restore(former, mine.version).written);
  EXPECT_EQ("theirs", etcd_.keys["jobs/day"].value);

  // A record that was absent is removed again.
  EtcdStore::Reading none;
  none.found = Found::kAbsent;
  none.version = "0";
  mine = records.write_if_unchanged("new", records.read().version);
  EXPECT_EQ(Written::kWritten, records.restore(none, mine.version).written);
  EXPECT_EQ(0u, etcd_.keys.count("jobs/day"));
}

}  // namespace
}  // namespace quorvin
