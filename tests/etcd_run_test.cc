// Runs whose control record lives in etcd, against the in-memory etcd.
#include <gtest/gtest.h>

#include <optional>

#include "control/run_result.h"
#include "run/run.h"
#include "tests/fake_etcd.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

constexpr const char* kRecord = "/ietcd://a:1,b:2/day";
constexpr const char* kBanner = "Quorvin v1.1: It is now 14:37 on Tue 2 Jul 2024\n";

class EtcdRunTest : public ::testing::Test {
 protected:
  ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  FakePlatform os_;
  FakeEtcd etcd_;

  void SetUp() override {
    os_.transport = &etcd_;
    os_.set_local_time(2024, 7, 2, 14, 37, 25);
  }
  int run(std::vector<std::string> args = {"@day", "do.bat"}) {
    args.insert(args.begin(), kRecord);
    os_.out.clear();
    os_.err.clear();
    os_.commands.clear();
    etcd_.calls.clear();
    return run_with(os_, args);
  }
};

TEST_F(EtcdRunTest, ADueRunWritesTheRecordAndRunsAndTheNextIsNotDue) {
  EXPECT_EQ(0, run());
  EXPECT_EQ(std::string(kBanner) +
                "Control file etcd://a:1,b:2/day will be created after the first run\n"
                "Next run time is on or after 0:00 on Wed 3 Jul 2024\n"
                "Running command: do.bat \n",
            os_.out);
  EXPECT_EQ("", os_.err);
  EXPECT_EQ(std::vector<std::string>{"do.bat "}, os_.commands);
  EXPECT_EQ("@day\n$do.bat \n#0:00;3/7/2024\n", control_lines(etcd_.keys["day"].value));
  // The record before the action, its result after it.
  EXPECT_EQ((std::vector<std::string>{"range http://a:1", "txn http://a:1", "txn http://a:1"}),
            etcd_.calls);

  // Not due: one read, nothing written.
  EXPECT_EQ(1, run());
  EXPECT_EQ(std::string(kBanner) +
                "Already existing control file is etcd://a:1,b:2/day\n"
                "No run this time - next run time is on or after 0:00 on Wed 3 Jul 2024\n",
            os_.out);
  EXPECT_TRUE(os_.commands.empty());
  EXPECT_EQ(std::vector<std::string>{"range http://a:1"}, etcd_.calls);
}

TEST_F(EtcdRunTest, ARunThatLosesTheRaceReadsAgainAndDoesNotRun) {
  // Another machine decides on the same absent record and writes first.
  etcd_.before_txn = [this] {
    etcd_.before_txn = nullptr;
    etcd_.put("day", "@day\n$do.bat \n#0:00;3/7/2024\n");
  };
  EXPECT_EQ(1, run());
  EXPECT_EQ(std::string(kBanner) +
                "Control file etcd://a:1,b:2/day will be created after the first run\n"
                "No run this time - next run time is on or after 0:00 on Wed 3 Jul 2024\n",
            os_.out);
  EXPECT_EQ("", os_.err);
  EXPECT_TRUE(os_.commands.empty());
  EXPECT_EQ((std::vector<std::string>{"range http://a:1", "txn http://a:1", "range http://a:1"}),
            etcd_.calls);
}

TEST_F(EtcdRunTest, ARecordThatChangedButIsStillDueIsDecidedOnAgain) {
  // A reset elsewhere wrote a time that has passed: still due, the write is made again.
  etcd_.before_txn = [this] {
    etcd_.before_txn = nullptr;
    etcd_.put("day", "@day\n$do.bat \n#0:00;1/7/2024\n");
  };
  EXPECT_EQ(0, run());
  EXPECT_EQ(std::vector<std::string>{"do.bat "}, os_.commands);
  EXPECT_EQ("@day\n$do.bat \n#0:00;3/7/2024\n", control_lines(etcd_.keys["day"].value));
  EXPECT_EQ((std::vector<std::string>{"range http://a:1", "txn http://a:1", "range http://a:1",
                                      "txn http://a:1", "txn http://a:1"}),
            etcd_.calls);
}

// A transport that sends the write again after it took (libcurl does, on a connection
// that died under it): the copy loses the compare against the write itself, and the run
// must not take that for another run's write.
TEST_F(EtcdRunTest, AWriteSentTwiceIsKnownByTheRunsOwnRecord) {
  for (int copies : {1, 2}) {  // the record, and also its result after the action
    SCOPED_TRACE(copies);
    etcd_.keys.clear();
    etcd_.sent_twice = copies;
    EXPECT_EQ(0, run());
    EXPECT_EQ(std::vector<std::string>{"do.bat "}, os_.commands);
    EXPECT_EQ("", os_.err);
    const std::optional<RunResult> result = read_result(etcd_.keys["day"].value);
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->ended);
  }
  // An answer lost after the write was made: the record read again is the run's own.
  etcd_.keys.clear();
  etcd_.before_txn = [this] {
    etcd_.before_txn = nullptr;
    etcd_.lose_answer["http://a:1"] = true;
  };
  EXPECT_EQ(0, run());
  EXPECT_EQ(std::vector<std::string>{"do.bat "}, os_.commands);
  etcd_.lose_answer.clear();
  // Writes ask for a connection of their own; reads need none.
  for (const HttpRequest& request : etcd_.requests) {
    EXPECT_EQ(request.url.ends_with("/v3/kv/txn"), request.changes) << request.url;
  }
  // Another run's record that happens to hold the same three lines is still another's.
  etcd_.put("day", "@day\n$do.bat \n#0:00;1/7/2024\n");
  etcd_.before_txn = [this] {
    etcd_.before_txn = nullptr;
    etcd_.put("day",
              "@day\n$do.bat \n#0:00;3/7/2024\n"
              "result id=other:1:1719923845:ff host=other pid=1 started=1719923845\n");
  };
  EXPECT_EQ(1, run());
  EXPECT_TRUE(os_.commands.empty());
}

TEST_F(EtcdRunTest, ARecordThatCouldNotBeReadIsNotCalledExisting) {
  etcd_.put("day", "@day\n$do.bat \n#0:00;1/7/2024\n");
  etcd_.down = {"http://a:1", "http://b:2"};
  EXPECT_EQ(255, run());
  EXPECT_EQ(std::string(kBanner) +
                "Control file etcd://a:1,b:2/day will be created after the first run\n",
            os_.out);
  EXPECT_TRUE(os_.commands.empty());
}

TEST_F(EtcdRunTest, FailuresEndTheRunWith255AndTheActionDoesNotRun) {
  struct Case {
    const char* what;
    std::function<void(FakePlatform&, FakeEtcd&)> set_up;
    const char* err;
  };
  const Case cases[] = {
      {"no member answers",
       [](FakePlatform&, FakeEtcd& etcd) {
         etcd.down = {"http://a:1", "http://b:2"};
       },
       "Error: Unable to read control record etcd://a:1,b:2/day: http://a:1: Connection refused; "
       "http://b:2: Connection refused\n"},
      {"the answer to the write is lost after it was made, and the record cannot be read",
       [](FakePlatform&, FakeEtcd& etcd) {
         etcd.before_txn = [&etcd] {
           etcd.lose_answer["http://a:1"] = true;
           etcd.down = {"http://b:2"};
         };
       },
       "Error: The answer to the write of control record etcd://a:1,b:2/day was lost "
       "(http://a:1: Operation timed out after 2000 milliseconds with 0 bytes received), and the "
       "record cannot be read again (http://a:1: Operation timed out after 2000 milliseconds "
       "with 0 bytes received; http://b:2: Connection refused): the run may be recorded "
       "without its action\n"},
      {"a wrong password",
       [](FakePlatform& os, FakeEtcd& etcd) {
         etcd.user = "quorvin";
         etcd.password = "right";
         os.environment_values = {{"ETCDCTL_USER", "quorvin:wrong"}};
       },
       "Error: Unable to read control record etcd://a:1,b:2/day: http://a:1: authentication "
       "failed: etcdserver: authentication failed, invalid user ID or password\n"},
      {"a server that echoes the password it was sent",
       [](FakePlatform& os, FakeEtcd& etcd) {
         os.environment_values = {{"ETCDCTL_USER", "qv:sekrit\x1b"}};
         etcd.canned["/v3/auth/authenticate"] =
             HttpAnswer{HttpAnswer::kAnswered, 401,
                        "{\"message\":\"you sent: "
                        "{\\\"name\\\":\\\"qv\\\",\\\"password\\\":\\\"sekrit\\u001b\\\"}\","
                        "\"code\":16}",
                        ""};
       },
       "Error: Unable to read control record etcd://a:1,b:2/day: http://a:1: authentication "
       "failed: you sent: {\"name\":\"qv\",\"password\":\"(hidden)\"}\n"},
      {"no HTTP in this build", [](FakePlatform& os, FakeEtcd&) { os.transport = nullptr; },
       "Error: Unable to reach control record etcd://a:1,b:2/day: this build of quorvin has no "
       "HTTP(S) support\n"},
  };
  for (const Case& c : cases) {
    FakePlatform os;
    FakeEtcd etcd;
    os.transport = &etcd;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    c.set_up(os, etcd);
    EXPECT_EQ(255, run_with(os, {kRecord, "@day", "do.bat"})) << c.what;
    EXPECT_EQ(c.err, os.err) << c.what;
    EXPECT_TRUE(os.commands.empty()) << c.what;
    EXPECT_EQ(std::string::npos, os.out.find("Next run time")) << c.what;
  }
}

TEST_F(EtcdRunTest, ARecordOfAnotherActionIsAConflict) {
  etcd_.put("day", "@day\n$other \n#0:00;1/7/2024\n");
  EXPECT_EQ(255, run());
  EXPECT_EQ(
      "\nError - control file etcd://a:1,b:2/day already in use. New time interval of @day\n"
      "for action:  do.bat \n"
      "does not match the control file entry: other \n"
      "Use /r option if testing or delete etcd://a:1,b:2/day if you want to change\n"
      "the settings. You can specify a different control file via the /i option\n",
      os_.err);
  EXPECT_TRUE(os_.commands.empty());
  EXPECT_EQ("@day\n$other \n#0:00;1/7/2024\n", etcd_.keys["day"].value);
}

TEST_F(EtcdRunTest, AResetReplacesTheRecordOfAnotherJobOnlyWhileItIsThere) {
  // The reset still reads, to refuse what is no control record and to write only over
  // the record it read.
  etcd_.put("day", "@week\n$other \n#0:00;1/8/2024\n");
  EXPECT_EQ(0, run({"/r", "/s", "@day", "do.bat"}));
  EXPECT_EQ("", os_.out);
  EXPECT_EQ((std::vector<std::string>{"range http://a:1", "txn http://a:1", "txn http://a:1"}),
            etcd_.calls);
  EXPECT_EQ("@day\n$do.bat \n#0:00;3/7/2024\n", control_lines(etcd_.keys["day"].value));
}

TEST_F(EtcdRunTest, ARefusedPromptWritesNothing) {
  os_.keys = {{0, 'n'}};
  EXPECT_EQ(1, run({"/p", "@day", "do.bat"}));
  EXPECT_TRUE(os_.commands.empty());
  EXPECT_EQ(std::vector<std::string>{"range http://a:1"}, etcd_.calls);
  EXPECT_TRUE(etcd_.keys.empty());
}

}  // namespace
}  // namespace quorvin
