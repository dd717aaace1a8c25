// Runs whose control record lives in etcd, against the in-memory etcd.
#include <gtest/gtest.h>

#include <optional>

#include "base/text.h"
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

// Machines whose clocks are off share the cluster's: a machine that runs an @min job just
// after a machine with the right time finds it not due until the cluster's next minute, and
// a slow one, left alone, runs it at that minute, not its own.
TEST_F(EtcdRunTest, MachinesWhoseClocksAreOffGoByTheClusterClock) {
  for (const int off : {90, -120}) {
    SCOPED_TRACE(off);
    FakeEtcd etcd;
    std::int64_t cluster = 0;  // the true time, which the cluster's clock shows
    etcd.clock = [&cluster] { return cluster; };
    FakePlatform right, wrong;
    wrong.host = "wrong";
    wrong.pid = 7;
    std::vector<std::int64_t> actions;  // the true times of the actions
    for (FakePlatform* os : {&right, &wrong}) {
      os->transport = &etcd;
      os->on_command = [&actions, &cluster] { actions.push_back(cluster); };
    }
    right.set_local_time(2024, 7, 2, 12, 0, 0);
    cluster = right.now_ms / 1000;
    const std::int64_t start = cluster;
    ASSERT_EQ(0, run_with(right, {kRecord, "/s", "@min", "do.bat"}));
    for (int second = 1; second <= 300; ++second) {
      cluster = start + second;
      wrong.now_ms = (cluster + off) * 1000;
      const std::size_t requests = etcd.requests.size();
      const int status = run_with(wrong, {kRecord, "/s", "@min", "do.bat"});
      // The cluster's clock comes with the reading: a call that is not due asks nothing more.
      if (status == 1) {
        EXPECT_EQ(requests + 1, etcd.requests.size());
      }
    }
    EXPECT_EQ((std::vector<std::int64_t>{start, start + 60, start + 120, start + 180, start + 240,
                                         start + 300}),
              actions);
    // The record holds the cluster's times: the next minute, and the start of the run.
    EXPECT_EQ("@min\n$do.bat \n#12:06;2/7/2024\n", control_lines(etcd.keys["day"].value));
    const std::optional<RunResult> result = read_result(etcd.keys["day"].value);
    ASSERT_TRUE(result);
    EXPECT_EQ(start + 300, result->started);

    // The trace shows both clocks; the banner shows the cluster's time.
    wrong.out.clear();
    cluster = start + 310;
    wrong.now_ms = (cluster + off) * 1000;
    EXPECT_EQ(1, run_with(wrong, {kRecord, "/'", "@min", "do.bat"}));
    EXPECT_NE(std::string::npos,
              wrong.out.find(format("Local date is %lld, %d s off the cluster's\n",
                                    static_cast<long long>(cluster + off), off)))
        << wrong.out;
    EXPECT_NE(std::string::npos,
              wrong.out.find(format("Date is %lld which is Tue Jul 02 12:05:10 2024\n",
                                    static_cast<long long>(cluster))))
        << wrong.out;
    EXPECT_NE(std::string::npos, wrong.out.find("It is now 12:05 on Tue 2 Jul 2024\n"));
  }
}

// A clock a second off the cluster's is taken as it is: the Date is only to the second.
TEST_F(EtcdRunTest, AClockASecondOffTheClusterKeepsItsOwnTime) {
  etcd_.put("day", "@min\n$do.bat \n#14:38;2/7/2024\n");
  os_.set_local_time(2024, 7, 2, 14, 38, 0);
  const std::int64_t local = os_.now_ms / 1000;
  etcd_.clock = [local] { return local - 1; };
  EXPECT_EQ(0, run({"@min", "do.bat"}));
  etcd_.clock = [local] { return local - 2; };
  etcd_.put("day", "@min\n$do.bat \n#14:38;2/7/2024\n");
  EXPECT_EQ(1, run({"@min", "do.bat"}));
}

// Machines in different zones share the zone of the record: the one that made it names
// its own, and every other reads the "#" time and steps in it.
TEST_F(EtcdRunTest, MachinesInTwoZonesRunAnHourlyJobOnceEachHour) {
  FakeEtcd etcd;
  std::int64_t cluster = 0;
  etcd.clock = [&cluster] { return cluster; };
  FakePlatform utc, berlin;
  utc.zone = ZoneDescription{"UTC0", std::nullopt, nullptr, 0};
  berlin.zone = ZoneDescription{"CET-1CEST,M3.5.0,M10.5.0/3", std::nullopt, nullptr, 0};
  berlin.host = "berlin";
  std::vector<std::int64_t> actions;
  for (FakePlatform* os : {&utc, &berlin}) {
    os->transport = &etcd;
    os->on_command = [&actions, &cluster] { actions.push_back(cluster); };
  }
  utc.set_local_time(2024, 7, 2, 12, 0, 0);
  const std::int64_t start = utc.now_ms / 1000;
  // Every minute for three hours both call, one a second after the other: the UTC machine
  // first in the first hour, the Berlin one in the next; in the third the UTC machine alone.
  for (int minute = 0; minute <= 180; ++minute) {
    for (int turn = 0; turn < 2; ++turn) {
      FakePlatform& os = (minute / 60 + turn) % 2 == 0 ? utc : berlin;
      if (&os == &berlin && minute / 60 == 2) continue;
      cluster = start + minute * 60 + turn;
      os.now_ms = cluster * 1000;
      run_with(os, {kRecord, "/s", "@hour", "do.bat"});
    }
  }
  EXPECT_EQ((std::vector<std::int64_t>{start, start + 3600, start + 7200, start + 10800}), actions);
  const std::string record = etcd.keys["day"].value;
  EXPECT_EQ("@hour\n$do.bat \n#16:00;2/7/2024\n", control_lines(record));
  EXPECT_TRUE(record.ends_with("\nzone UTC0\n")) << record;
}

TEST_F(EtcdRunTest, TheZoneOfARecord) {
  struct Case {
    const char* why;
    std::string record;  // before the run
    std::vector<std::string> args;
    int status;
    const char* lines;  // after it
    const char* zone;   // the zone line after it
  };
  const Case cases[] = {
      {"a record made before records named their zone: read in the zone of the machine, "
       "which it then names",
       "@hour\n$do.bat \n#15:00;2/7/2024\n",
       {"@hour", "do.bat"},
       1,
       "@hour\n$do.bat \n#15:00;2/7/2024\n",
       nullptr},
      {"the same, due",
       "@hour\n$do.bat \n#14:00;2/7/2024\n",
       {"@hour", "do.bat"},
       0,
       "@hour\n$do.bat \n#15:00;2/7/2024\n",
       "zone UTC0\n"},
      {"a record's zone is kept",
       "@hour\n$do.bat \n#16:00;2/7/2024\nzone <+02>-2\n",
       {"@hour", "do.bat"},
       0,
       "@hour\n$do.bat \n#17:00;2/7/2024\n",
       "zone <+02>-2\n"},
      {"a reset names the zone of the machine",
       "@hour\n$do.bat \n#16:00;2/7/2024\nzone <+02>-2\n",
       {"/r", "@hour", "do.bat"},
       0,
       "@hour\n$do.bat \n#15:00;2/7/2024\n",
       "zone UTC0\n"},
      {"a zone no calendar reads",
       "@hour\n$do.bat \n#12:00;2/7/2024\nzone Mars/Olympus\n",
       {"@hour", "do.bat"},
       255,
       "@hour\n$do.bat \n#12:00;2/7/2024\n",
       "zone Mars/Olympus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    FakeEtcd etcd;
    FakePlatform os;
    os.transport = &etcd;
    os.zone = ZoneDescription{"UTC0", std::nullopt, nullptr, 0};
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    etcd.put("day", c.record);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), kRecord);
    EXPECT_EQ(c.status, run_with(os, args)) << os.err;
    const std::string record = etcd.keys["day"].value;
    EXPECT_EQ(c.lines, control_lines(record));
    if (c.zone != nullptr) {
      EXPECT_TRUE(record.ends_with(c.zone)) << record;
    } else {
      EXPECT_EQ(c.record, record);
    }
  }
}

// Fifty members that take each request and never answer: the run gives up within its time
// with the cluster, and its message names the first few.
TEST_F(EtcdRunTest, SilentMembersEndTheRunWithinItsTimeWithTheCluster) {
  std::string name = "/ietcd://";
  for (int i = 0; i < 50; ++i) {
    const std::string member = "127.0.0.1:" + std::to_string(23790 + i);
    name += (i == 0 ? "" : ",") + member;
    etcd_.silent.insert("http://" + member);
  }
  name += "/day";
  EXPECT_EQ(255, run_with(os_, {name, "/s", "@day", "do.bat"}));
  EXPECT_TRUE(os_.commands.empty());
  long long longest = 0;
  for (const HttpRequest& request : etcd_.requests) {
    EXPECT_LE(request.connect_ms, 1000);
    EXPECT_LE(request.total_ms, 2000);
    longest += request.total_ms;
  }
  EXPECT_LE(longest, 10000);
  EXPECT_EQ(5u, etcd_.requests.size());
  const std::string timed_out =
      ": Operation timed out after 2000 milliseconds with 0 bytes received";
  EXPECT_EQ("Error: Unable to read control record " + name.substr(2) +
                ": no quorum: http://127.0.0.1:23790" + timed_out + "; http://127.0.0.1:23791" +
                timed_out + "; http://127.0.0.1:23792" + timed_out +
                "; and 2 more tried; 45 not tried in the 10 s a run gives the cluster\n",
            os_.err);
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
       "record cannot be read again (no quorum: http://a:1: Operation timed out after 2000 "
       "milliseconds with 0 bytes received; http://b:2: Connection refused): the run may be "
       "recorded without its action\n"},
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
