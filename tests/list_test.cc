/*
 * Drives `--list` through run_with on a fake platform and a fake etcd, and compares the printed
 * text, the exit status and the recorded traffic with literal expectations. The fixture fixes the
 * zone and the clock at 14:37:25 on 2 July 2024, so each time left and epoch in the expected text
 * follows from that instant. A test fills os_.files, os_.modified or etcd_, runs the command, then
 * reads os_.out and os_.err. Output is cleared by hand between runs in one test, because a further
 * run adds to it. Some tests go on to make a real run of the same record, or count reads, to tie
 * the list to what runs do.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "control/file_store.h"
#include "run/run.h"
#include "tests/fake_etcd.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

// A control file of @min whose next run is at the given time in July 2024.
std::string min_record(int day, int hour, int minute) {
  // Only the minute is padded to two digits, since the hour, day and month stand in a record
  // without leading zeros: (2, 15, 0) gives "#15:00;2/7/2024" and (30, 0, 0) gives
  // "#0:00;30/7/2024".
  return "@min\n$x \n#" + std::to_string(hour) + ":" + (minute < 10 ? "0" : "") +
         std::to_string(minute) + ";" + std::to_string(day) + "/7/2024\n";
}

// Holds the state shared by the list tests: a zone, a fake platform with a fixed clock, and
// helpers that fill it. The epochs and the times left in the expected text depend on both zone and
// clock, so changing either means working them out again.
class ListTest : public ::testing::Test {
 protected:
  // Central European time with its summer time, so July is at +02:00 and midnight on 2 July is
  // 1719871200. It is declared before os_, and members are initialised in that order, so the zone
  // is in place before the platform is built.
  ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  FakePlatform os_;

  // The odd 25 seconds make rounding visible: the whole minute 14:38 is 35 seconds away, and a
  // time exactly one day ahead on the minute falls short of a full day.
  ListTest() { os_.set_local_time(2024, 7, 2, 14, 37, 25); }

  // When a file was last written, as the local wall clock read then.
  void written(const std::string& path, int day, int hour, int minute) {
    // The fields are read as local time and turned into an instant: day 1 at 08:05 becomes
    // 1719813900, the last_run_epoch expected in the JSON for day.qvn.
    std::tm fields = wall_clock(2024, 7, day, hour, minute);
    os_.modified[path] = Zone(os_.local_zone()).instant_of(fields);
  }

  // A state directory with one file of every kind, and the lock and leftover files of
  // its jobs.
  void fill_state_directory() {
    // Each with the result of its last run: one that failed on another host, one that is
    // still running here.
    os_.files["/state/day.qvn"] =
        "@day\n$do.bat \n#0:00;2/7/2024\n"
        "result id=web2:77:1719813900:1 host=web2 pid=77 started=1719813900 status=127 ms=31\n";
    // Stands beside day.qvn but must give no row of its own; the expected tables hold none for it.
    os_.files["/state/day.qvn.lock"] = "";
    // The result line has no status, so the row depends on the process: this one is listed as
    // "running", while /jobs/a.qvn, with another pid on the same host, is listed as "no result".
    os_.files["/state/week.qvn"] =
        "@week\n$clean up \n#0:00;7/7/2024\n"
        "result id=testhost:4242:1719817200:aa host=testhost pid=4242 started=1719817200\n";
    // A record cut off halfway, as a leftover of writing a new one. It too must give no row, not
    // even one saying that it is no control file.
    os_.files["/state/week.qvn.new"] = "@week\n$clean";
    // Without a # line there is no next run to show, yet the record counts as due; its empty
    // action appears as "(No action specified)".
    os_.files["/state/2h.qvn"] = "@2h\n$\n";
    // The content is a sound @day record, but under a name that a run of @day would not use, as it
    // goes to day.qvn. That alone makes it a conflict.
    os_.files["/state/month.qvn"] = "@day\n$x \n#0:00;1/8/2024\n";
    // Two differing actions in one record: a run refuses it, and the row gives the first action
    // and names the second in the reason.
    os_.files["/state/tu.qvn"] = "@tu\n$a \n$b \n#0:00;1/8/2024\n";
    // Listed although its name does not end in .qvn, so a stray file in the directory is reported
    // rather than passed over.
    os_.files["/state/notes.txt"] = "shopping: milk\n";
    os_.files["/state/mon.qvn"] = "@mon\n$x \n";
    // Present only in the map of unreadable files, with the error text that the row repeats in
    // brackets.
    os_.unreadable["/state/secret.qvn"] = "Permission denied";
    written("/state/day.qvn", 1, 8, 5);
    written("/state/week.qvn", 1, 9, 0);
    // Gives a file that is no control file a time, to show that LAST RUN is filled in for it as
    // well.
    written("/state/notes.txt", 2, 10, 30);
  }
};

TEST_F(ListTest, ShowsEveryFileOfTheStateDirectoryAndTheNamedOnesAsATable) {
  fill_state_directory();
  // Started here by a process that is gone: a crash, or a power cut.
  os_.files["/jobs/a.qvn"] =
      "@Tues\n$report \n#6:30;9/7/2024\n"
      "result id=testhost:9:1719900000:bb host=testhost pid=9 started=1719900000\n";
  // The path follows /i directly, so "/i/jobs/a.qvn" names /jobs/a.qvn and "/imissing.qvn" names
  // missing.qvn. Rows of the state directory come first, sorted by name, then the named files in
  // the order given. day.qvn is in both and must appear once. A missing or unreadable file is a
  // row, not a failure, hence status 0.
  EXPECT_EQ(0, run_with(os_, {"--list", "/i/jobs/a.qvn", "/imissing.qvn", "/i/state/day.qvn"}));
  EXPECT_EQ(
      "NEXT RUN              LEFT                LAST RUN              RESULT      HOST"
      "      INTERVAL  ACTION                 FILE\n"
      "-                     due                 -                     -           -   "
      "      @2h       (No action specified)  /state/2h.qvn\n"
      "Tue 2024-07-02 00:00  due                 Mon 2024-07-01 08:05  status 127  web2"
      "      @day      do.bat                 /state/day.qvn\n"
      "-                     not a control file  -                     -           -   "
      "      -         -                      /state/mon.qvn (no run knows the interval"
      " @mon)\n"
      "Thu 2024-08-01 00:00  conflict            -                     -           -   "
      "      @day      x                      /state/month.qvn (a run of @day uses /sta"
      "te/day.qvn)\n"
      "-                     not a control file  Tue 2024-07-02 10:30  -           -   "
      "      -         -                      /state/notes.txt (it holds no @ line)\n"
      "-                     unreadable          -                     -           -   "
      "      -         -                      /state/secret.qvn (Permission denied)\n"
      // A run stops at the entry that differs, before the time.
      "-                     conflict            -                     -           -   "
      "      @tu       a                      /state/tu.qvn (a run refuses it: it also "
      "holds $b )\n"
      "Sun 2024-07-07 00:00  4d 09h              Mon 2024-07-01 09:00  running     test"
      "host  @week     clean up               /state/week.qvn\n"
      "Tue 2024-07-09 06:30  6d 15h              -                     no result   test"
      "host  @Tues     report                 /jobs/a.qvn\n"
      "-                     missing             -                     -           -   "
      "      -         -                      missing.qvn (no such file)\n",
      os_.out);
  EXPECT_EQ("", os_.err);
}

// Smaller units are cut off, not rounded up: 16:37 is 1h 59m 35s away and shows "1h 59m". On the
// next day 14:37 is 23h 59m 35s away and 14:38 is 24h 0m 35s, which is where the text changes to
// days, with the hours padded to two digits.
TEST_F(ListTest, TheTimeLeftIsToldInItsTwoLargestUnits) {
  const struct {
    int day, hour, minute;
    const char* left;
  } cases[] = {
      {2, 14, 38, "35s"},     {2, 15, 0, "22m"},     {2, 16, 37, "1h 59m"},
      {3, 14, 37, "23h 59m"}, {3, 14, 38, "1d 00h"}, {30, 0, 0, "27d 09h"},
  };
  for (const auto& c : cases) {
    os_.out.clear();
    os_.files["/state/min.qvn"] = min_record(c.day, c.hour, c.minute);
    EXPECT_EQ(0, run_with(os_, {"--list"}));
    // Two spaces separate the columns but one space joins the units, so searching with two on each
    // side matches a whole cell: "22m" would not be found inside "1h 22m".
    EXPECT_NE(std::string::npos, os_.out.find(std::string("  ") + c.left + "  ")) << c.left << "\n"
                                                                                  << os_.out;
  }
}

TEST_F(ListTest, ChangesNothingAndTakesNoLock) {
  fill_state_directory();
  // A copy of the whole map, lock and leftover files included, so the comparison below also
  // notices one of those being removed or rewritten.
  const auto before = os_.files;
  EXPECT_EQ(0, run_with(os_, {"--list"}));
  EXPECT_EQ(0, run_with(os_, {"--list", "--json", "/i/state/day.qvn"}));
  EXPECT_EQ(before, os_.files);
  EXPECT_EQ(0, os_.state_directories_made);
  for (const std::string& event : os_.events) {
    // rfind with position 0 tests for a prefix. The events of both runs are checked together, and
    // one of any other kind, such as a lock or a write, fails the test.
    EXPECT_TRUE(event.rfind("read ", 0) == 0 || event.rfind("list ", 0) == 0 || event == "flush")
        << event;
  }
}

TEST_F(ListTest, ReadsEachFileOnceForItsRecordAndItsTime) {
  fill_state_directory();
  os_.files["/jobs/a.qvn"] = "@day\n$x \n#0:00;3/7/2024\n";
  written("/jobs/a.qvn", 2, 9, 15);
  EXPECT_EQ(0, run_with(os_, {"--list", "/i/jobs/a.qvn"}));
  EXPECT_NE(std::string::npos, os_.out.find("Tue 2024-07-02 09:15")) << os_.out;
  std::map<std::string, int> touched;
  for (const std::string& event : os_.events) {
    const size_t space = event.find(' ');
    // Skips the directory listing and events without a path, such as "flush". What is left is
    // counted by path whatever the verb, so a separate event to ask for a file's time would make
    // its count 2.
    if (space != std::string::npos && event.compare(0, space, "list") != 0) {
      ++touched[event.substr(space + 1)];
    }
  }
  // The lock and leftover files are absent here, so opening either of them fails the comparison.
  // The unreadable file counts too, since an attempt that fails is still one read.
  const std::map<std::string, int> once = {
      {"/jobs/a.qvn", 1},       {"/state/2h.qvn", 1},    {"/state/day.qvn", 1},
      {"/state/mon.qvn", 1},    {"/state/month.qvn", 1}, {"/state/notes.txt", 1},
      {"/state/secret.qvn", 1}, {"/state/tu.qvn", 1},    {"/state/week.qvn", 1}};
  EXPECT_EQ(once, touched);
}

TEST_F(ListTest, JsonGivesOneObjectPerLineWithTheSameFields) {
  fill_state_directory();
  os_.files["/state/say.qvn"] = "@xyz\n$say \n";
  // Takes away the unreadable file, so that with the erasures below just day, say and week are
  // left to print.
  os_.unreadable.clear();
  for (const char* name : {"/state/2h.qvn", "/state/mon.qvn", "/state/month.qvn",
                           "/state/notes.txt", "/state/tu.qvn"}) {
    os_.files.erase(name);
  }
  EXPECT_EQ(0, run_with(os_, {"--list", "--json"}));
  // The trailing space of an action is kept here though the table drops it. A due record has 0
  // seconds left; week.qvn has 1720303200 less the clock's 1719923845, which is 379355. The
  // duration turns ms=31 into 0.031 seconds. Every key is present in each object, with null where
  // nothing is known.
  EXPECT_EQ(
      "{\"file\":\"/state/day.qvn\",\"state\":\"due\","
      "\"problem\":null,\"next_run\":\"2024-07-02T00:00:00+02:00\",\"next_run_epoch\":1719871200,"
      "\"seconds_left\":0,\"last_run\":\"2024-07-01T08:05:00+02:00\","
      "\"last_run_epoch\":1719813900,\"interval\":\"day\",\"action\":\"do.bat \","
      "\"last_result\":\"status 127\",\"last_status\":127,\"last_signal\":null,"
      "\"last_host\":\"web2\",\"last_started\":\"2024-07-01T08:05:00+02:00\","
      "\"last_duration_s\":0.031,\"file_base64\":\"L3N0YXRlL2RheS5xdm4=\"}\n"
      "{\"file\":\"/state/say.qvn\","
      "\"state\":\"not a control file\",\"problem\":\"no run knows the interval @xyz\","
      "\"next_run\":null,\"next_run_epoch\":null,\"seconds_left\":null,\"last_run\":null,"
      "\"last_run_epoch\":null,\"interval\":null,\"action\":null,\"last_result\":null,"
      "\"last_status\":null,\"last_signal\":null,\"last_host\":null,\"last_started\":null,"
      "\"last_duration_s\":null,\"file_base64\":\"L3N0YXRlL3NheS5xdm4=\"}\n"
      "{\"file\":\"/state/week.qvn\","
      "\"state\":\"waiting\",\"problem\":null,"
      "\"next_run\":\"2024-07-07T00:00:00+02:00\",\"next_run_epoch\":1720303200,"
      "\"seconds_left\":379355,\"last_run\":\"2024-07-01T09:00:00+02:00\","
      "\"last_run_epoch\":1719817200,\"interval\":\"week\",\"action\":\"clean up \","
      "\"last_result\":\"running\",\"last_status\":null,\"last_signal\":null,"
      "\"last_host\":\"testhost\",\"last_started\":\"2024-07-01T09:00:00+02:00\","
      "\"last_duration_s\":null,\"file_base64\":\"L3N0YXRlL3dlZWsucXZu\"}\n",
      os_.out);

  // Text from a file reaches the JSON escaped, and as UTF-8 only.
  os_.out.clear();
  os_.files["/state/say.qvn"] = "@Sat\n$say \"hi\"\\\x01\xff\xc3\xa9 \n";
  os_.files.erase("/state/day.qvn");
  os_.files.erase("/state/week.qvn");
  EXPECT_EQ(0, run_with(os_, {"--list", "--json"}));
  EXPECT_NE(std::string::npos,
            os_.out.find("\"action\":\"say \\\"hi\\\"\\\\\\u0001\\ufffd\xc3\xa9 \","))
      << os_.out;
  // A name that is no UTF-8 is had back from its bytes.
  os_.out.clear();
  os_.files.clear();
  os_.files["/state/\xff.qvn"] = "@day\n$x \n";
  EXPECT_EQ(0, run_with(os_, {"--list", "--json"}));
  EXPECT_EQ(0u, os_.out.find("{\"file\":\"/state/\\ufffd.qvn\",")) << os_.out;
  // The "file" field has lost the byte ff to the replacement character, so only file_base64 still
  // tells the real name: it decodes to "/state/", the byte ff and ".qvn".
  EXPECT_TRUE(os_.out.ends_with(",\"file_base64\":\"L3N0YXRlL/8ucXZu\"}\n")) << os_.out;
}

TEST_F(ListTest, AStateDirectoryThatCannotBeUsedOrReadEndsWith255) {
  const struct {
    StateDirectory::Problem problem;
    const char* message;
  } cases[] = {
      {StateDirectory::kOpenToOthers,
       "Error: The directory for control files /state/ may be written by others; make it "
       "private with chmod go-w /state/\n"},
      {StateDirectory::kForeignOwner,
       "Error: The directory for control files /state/ belongs to another user; it must be "
       "your own\n"},
      {StateDirectory::kCannotCreate,
       "Error: Unable to create the directory for control files /state/: Permission denied\n"},
  };
  for (const auto& c : cases) {
    // A new platform for each case keeps the error text and the problem of one case out of the
    // next.
    FakePlatform os;
    os.state_problem = c.problem;
    EXPECT_EQ(255, run_with(os, {"--list"})) << c.message;
    EXPECT_EQ(c.message, os.err);
    EXPECT_EQ("", os.out);
  }
  FakePlatform os;
  // The directory itself can be used here, but listing its names fails, which is a separate
  // message with the same status.
  os.unlistable["/state/"] = "Permission denied";
  EXPECT_EQ(255, run_with(os, {"--list"}));
  EXPECT_EQ("Error: Unable to read the directory for control files /state/: Permission denied\n",
            os.err);
}

TEST_F(ListTest, AnEmptyStateDirectorySaysSo) {
  EXPECT_EQ(0, run_with(os_, {"--list"}));
  EXPECT_EQ("No control files in /state/\n", os_.out);
  os_.out.clear();
  EXPECT_EQ(0, run_with(os_, {"--list", "--json"}));
  // No sentence in JSON mode: a reader that parses line by line gets zero objects instead of a
  // line that is no JSON.
  EXPECT_EQ("", os_.out);
}

// The list says "conflict" for exactly the files a run of their own job refuses, and
// compares the action as a run does: exactly, unless the platform's commands ignore case.
TEST_F(ListTest, AFileIsAConflictInTheListWhereARunOfItsJobRefusesIt) {
  // The pairs differ only in ignore_case. Leading spaces, a carriage return and the order of the @
  // and $ lines do not matter, equal entries may repeat, and @day equals @DAY even where commands
  // respect case. In the last case the differing entries come after the # line, where reading has
  // already stopped.
  const struct {
    const char* content;
    bool ignore_case;
    bool refused;
  } cases[] = {
      {"@day\n$echo A \n$echo a \n#0:00;1/8/2024\n", false, true},
      {"@day\n$echo A \n$echo a \n#0:00;1/8/2024\n", true, false},
      {"$echo A \n@day\n  $ECHO A \r\n#0:00;1/8/2024\n", false, true},
      {"$echo A \n@day\n  $ECHO A \r\n#0:00;1/8/2024\n", true, false},
      {"@day\n$echo A \n$echo A \n#0:00;1/8/2024\n", false, false},
      {"@day\n@DAY\n$echo A \n#0:00;1/8/2024\n", false, false},
      {"@day\n$echo A \n@week\n#0:00;1/8/2024\n", true, true},
      {"@day\n$echo A \n#0:00;1/8/2024\n$echo b \n@week\n", false, false},
  };
  for (const auto& c : cases) {
    os_.ignore_case = c.ignore_case;
    // Replaces the whole map, so the state directory is empty and the output is one object, which
    // can be parsed as it stands.
    os_.files = {{"/jobs/x.qvn", c.content}};
    os_.out.clear();
    EXPECT_EQ(0, run_with(os_, {"--list", "--json", "/i/jobs/x.qvn"}));
    const nlohmann::json row = nlohmann::json::parse(os_.out);
    EXPECT_EQ(c.refused ? "conflict" : "waiting", row.at("state").get<std::string>())
        << c.content << c.ignore_case;
    os_.err.clear();
    // The arguments "echo" and "A" make up the action "echo A " of the record. A refused run ends
    // with 255; an accepted one ends with 1, because 1 August is still ahead and nothing is due.
    EXPECT_EQ(c.refused ? 255 : 1, run_with(os_, {"@day", "/i/jobs/x.qvn", "echo", "A"}))
        << c.content << c.ignore_case;
    EXPECT_EQ(c.refused, os_.err.find("already in use") != std::string::npos) << os_.err;
    EXPECT_EQ(c.content, os_.files["/jobs/x.qvn"]);
  }
}

// A file system may keep any time as a file's (tmpfs takes any 64-bit number): a time
// past what the calendar shows is no last run the list can tell, in the table or in JSON.
TEST_F(ListTest, AFileTimePastTheCalendarIsNoKnownLastRun) {
  // The first value is some 63 million years, which a tm can still hold as a year; the second
  // overflows its int year, so the conversion itself fails. Both must end as null.
  for (const std::time_t far : {std::time_t{2'000'000'000'000'000}, std::time_t{INT64_MAX}}) {
    os_.files = {{"/jobs/x.qvn", "@day\n$x \n#0:00;1/8/2024\n"}};
    os_.modified = {{"/jobs/x.qvn", far}};
    os_.out.clear();
    EXPECT_EQ(0, run_with(os_, {"--list", "--json", "/i/jobs/x.qvn"}));
    const nlohmann::json row = nlohmann::json::parse(os_.out);
    EXPECT_TRUE(row.at("last_run").is_null()) << os_.out;
    EXPECT_TRUE(row.at("last_run_epoch").is_null()) << os_.out;
    os_.out.clear();
    EXPECT_EQ(0, run_with(os_, {"--list", "/i/jobs/x.qvn"}));
    // A tm left at zero would print as the year 1900, since tm_year counts from there.
    EXPECT_EQ(std::string::npos, os_.out.find("1900")) << os_.out;
    EXPECT_NE(std::string::npos, os_.out.find("Thu 2024-08-01 00:00  29d 09h  -  ")) << os_.out;
  }
}

// Records in etcd, named with /i one by one or by a prefix that ends in "/".
class EtcdListTest : public ListTest {
 protected:
  FakeEtcd etcd_;

  EtcdListTest() {
    // The platform gets the address of etcd_, so requests of a run arrive there and its calls and
    // requests can be checked afterwards.
    os_.transport = &etcd_;
    etcd_.put("jobs/day", "@day\n$backup \n#0:00;2/7/2024\n");
    etcd_.put("jobs/week",
              "@week\n$clean up \n#0:00;7/7/2024\n"
              "result id=web2:77:1719813900:1 host=web2 pid=77 started=1719813900 status=0 "
              "ms=31\n");
    etcd_.put("jobs/notes", "shopping: milk\n");
    // The padding alone is as long as the limit, so with the other lines the record is over it.
    etcd_.put("jobs/big", "@day\n$x \n#" + std::string(kLargestControlFile, ' ') + "\n");
    // Next to the prefix, but not under it.
    etcd_.put("jobs", "@day\n$x \n");
    // "0" is the byte right after "/", so this key sorts just past everything that starts with
    // "jobs/".
    etcd_.put("jobs0/day", "@day\n$x \n");
    etcd_.put("other/day", "@day\n$x \n");
  }

  // "file state (problem)" for each object --list --json printed.
  std::vector<std::string> json_rows() const {
    std::vector<std::string> rows;
    size_t at = 0;
    // Takes one object per newline. Text after the last newline is not looked at, so a row without
    // its line end would be missing from the result.
    for (size_t end; (end = os_.out.find('\n', at)) != std::string::npos; at = end + 1) {
      const nlohmann::json row = nlohmann::json::parse(os_.out.substr(at, end - at));
      std::string text =
          row.at("file").get<std::string>() + " " + row.at("state").get<std::string>();
      if (!row.at("problem").is_null()) text += " (" + row.at("problem").get<std::string>() + ")";
      rows.push_back(text);
    }
    return rows;
  }
};

TEST_F(EtcdListTest, EachNameGivesItsRecordOrEveryRecordUnderItsPrefixInOneRead) {
  const std::string big_reason = "(the record is too large for a control record)";
  // For each set of names: the members that are down, the rows expected and the requests made, in
  // order. Rows under a prefix come in key order, and a record named earlier keeps its earlier
  // place. Every name is read afresh starting from the first member, so two names with both
  // members down cost four calls. A name without a key is turned away before any request.
  const struct {
    std::vector<std::string> names;
    std::set<std::string> down;
    std::vector<std::string> rows;
    std::vector<std::string> calls;
  } cases[] = {
      {{"/ietcd://a:1,b:2/jobs/week"},
       {},
       {"etcd://a:1,b:2/jobs/week waiting"},
       {"range http://a:1"}},
      {{"/ietcd://a:1,b:2/jobs/nothing"},
       {},
       {"etcd://a:1,b:2/jobs/nothing missing (no such key)"},
       {"range http://a:1"}},
      {{"/ietcd://a:1,b:2/jobs/big"},
       {},
       {"etcd://a:1,b:2/jobs/big unreadable " + big_reason},
       {"range http://a:1"}},
      {{"/ietcd://a:1,b:2/jobs/"},
       {},
       {"etcd://a:1,b:2/jobs/big unreadable " + big_reason, "etcd://a:1,b:2/jobs/day due",
        "etcd://a:1,b:2/jobs/notes not a control file (it holds no @ line)",
        "etcd://a:1,b:2/jobs/week waiting"},
       {"range http://a:1"}},
      {{"/ietcd://a:1,b:2/none/"}, {}, {}, {"range http://a:1"}},
      // The next member answers for one that is down.
      {{"/ietcd://a:1,b:2/jobs/"},
       {"http://a:1"},
       {"etcd://a:1,b:2/jobs/big unreadable " + big_reason, "etcd://a:1,b:2/jobs/day due",
        "etcd://a:1,b:2/jobs/notes not a control file (it holds no @ line)",
        "etcd://a:1,b:2/jobs/week waiting"},
       {"range http://a:1", "range http://b:2"}},
      {{"/ietcd://a:1,b:2/jobs/", "/ietcd://a:1,b:2/jobs/day"},
       {"http://a:1", "http://b:2"},
       {"etcd://a:1,b:2/jobs/ unreadable (http://a:1: Connection refused; http://b:2: "
        "Connection refused)",
        "etcd://a:1,b:2/jobs/day unreadable (http://a:1: Connection refused; http://b:2: "
        "Connection refused)"},
       {"range http://a:1", "range http://b:2", "range http://a:1", "range http://b:2"}},
      // A record named on its own and under its prefix is listed once.
      {{"/ietcd://a:1,b:2/jobs/day", "/ietcd://a:1,b:2/jobs/"},
       {},
       {"etcd://a:1,b:2/jobs/day due", "etcd://a:1,b:2/jobs/big unreadable " + big_reason,
        "etcd://a:1,b:2/jobs/notes not a control file (it holds no @ line)",
        "etcd://a:1,b:2/jobs/week waiting"},
       {"range http://a:1", "range http://a:1"}},
      {{"/ietcd://a:1"},
       {},
       {"etcd://a:1 unreadable (Bad etcd control record name etcd://a:1: it names no key "
        "(etcd://HOST:PORT/KEY))"},
       {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--list", "--json"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    etcd_.down = c.down;
    etcd_.calls.clear();
    os_.out.clear();
    // An etcd that cannot be reached is told in the row of the name and leaves the status at 0,
    // unlike a state directory that cannot be read, which ends with 255.
    EXPECT_EQ(0, run_with(os_, args)) << c.names[0];
    EXPECT_EQ(c.rows, json_rows()) << c.names[0];
    EXPECT_EQ(c.calls, etcd_.calls) << c.names[0];
    EXPECT_EQ("", os_.err) << c.names[0];
  }
}

TEST_F(EtcdListTest, ARecordsRowHasTheColumnsOfAFilesAndItsLastRunIsWhenItsLastRunStarted) {
  os_.files["/state/day.qvn"] = "@day\n$do.bat \n#0:00;3/7/2024\n";
  // For a file the last run is this modification time; for the etcd records in the same table it
  // comes from started= in the result line, so jobs/day, which has none, shows "-".
  written("/state/day.qvn", 2, 8, 5);
  EXPECT_EQ(0, run_with(os_, {"--list", "/ietcd://a:1,b:2/jobs/"}));
  EXPECT_EQ(
      "NEXT RUN              LEFT                LAST RUN              RESULT  HOST  INTERVAL"
      "  ACTION     FILE\n"
      "Wed 2024-07-03 00:00  9h 22m              Tue 2024-07-02 08:05  -       -     @day    "
      "  do.bat     /state/day.qvn\n"
      "-                     unreadable          -                     -       -     -       "
      "  -          etcd://a:1,b:2/jobs/big (the record is too large for a control record)\n"
      "Tue 2024-07-02 00:00  due                 -                     -       -     @day    "
      "  backup     etcd://a:1,b:2/jobs/day\n"
      "-                     not a control file  -                     -       -     -       "
      "  -          etcd://a:1,b:2/jobs/notes (it holds no @ line)\n"
      "Sun 2024-07-07 00:00  4d 09h              Mon 2024-07-01 08:05  ok      web2  @week   "
      "  clean up   etcd://a:1,b:2/jobs/week\n",
      os_.out);
  EXPECT_EQ("", os_.err);

  // The same fields in JSON; a record without a result has no last run.
  os_.out.clear();
  // Leaves the state directory empty, so the objects below are those of the two records alone.
  os_.files.clear();
  EXPECT_EQ(0, run_with(os_, {"--list", "--json", "/ietcd://a:1,b:2/jobs/day",
                              "/ietcd://a:1,b:2/jobs/week"}));
  EXPECT_EQ(
      "{\"file\":\"etcd://a:1,b:2/jobs/day\",\"state\":\"due\",\"problem\":null,"
      "\"next_run\":\"2024-07-02T00:00:00+02:00\",\"next_run_epoch\":1719871200,"
      "\"seconds_left\":0,\"last_run\":null,\"last_run_epoch\":null,\"interval\":\"day\","
      "\"action\":\"backup \",\"last_result\":null,\"last_status\":null,\"last_signal\":null,"
      "\"last_host\":null,\"last_started\":null,\"last_duration_s\":null,"
      "\"file_base64\":\"ZXRjZDovL2E6MSxiOjIvam9icy9kYXk=\"}\n"
      "{\"file\":\"etcd://a:1,b:2/jobs/week\",\"state\":\"waiting\",\"problem\":null,"
      "\"next_run\":\"2024-07-07T00:00:00+02:00\",\"next_run_epoch\":1720303200,"
      "\"seconds_left\":379355,\"last_run\":\"2024-07-01T08:05:00+02:00\","
      "\"last_run_epoch\":1719813900,\"interval\":\"week\",\"action\":\"clean up \","
      "\"last_result\":\"ok\",\"last_status\":0,\"last_signal\":null,\"last_host\":\"web2\","
      "\"last_started\":\"2024-07-01T08:05:00+02:00\",\"last_duration_s\":0.031,"
      "\"file_base64\":\"ZXRjZDovL2E6MSxiOjIvam9icy93ZWVr\"}\n",
      os_.out);

  // An empty prefix adds no row: with no file either, the table is its header alone.
  os_.out.clear();
  EXPECT_EQ(0, run_with(os_, {"--list", "/ietcd://a:1,b:2/none/"}));
  // The columns shrink to their titles. Since a name was given, the sentence about an empty state
  // directory does not appear.
  EXPECT_EQ("NEXT RUN  LEFT  LAST RUN  RESULT  HOST  INTERVAL  ACTION  FILE\n", os_.out);
}

TEST_F(EtcdListTest, APrefixIsReadAsOneBoundedRangeAndACutListSaysSo) {
  // One record more than the limit. Four digits make key order the same as number order, so the
  // one cut off is many/1000.
  for (int i = 0; i < 1001; ++i) etcd_.put(format("many/%04d", i), "@day\n$x \n");
  EXPECT_EQ(0, run_with(os_, {"--list", "--json", "/ietcd://a:1,b:2/many/"}));
  const std::vector<std::string> rows = json_rows();
  // Has to stop the test on failure, as front() and back() below need a row to look at.
  ASSERT_EQ(1000u, rows.size());
  EXPECT_EQ("etcd://a:1,b:2/many/0000 due", rows.front());
  EXPECT_EQ("etcd://a:1,b:2/many/0999 due", rows.back());
  // The warning goes to the error output, which leaves the standard output as pure JSON lines.
  EXPECT_EQ("Warning: Only the first 1000 records under etcd://a:1,b:2/many/ are listed\n",
            os_.err);
  ASSERT_EQ(1u, etcd_.requests.size());
  // "many/" up to "many0", at most 1000 keys.
  const nlohmann::json request = nlohmann::json::parse(etcd_.requests[0].body);
  // etcd's JSON interface takes keys in base64, and its range_end is exclusive, so "many0" itself
  // would not be returned.
  EXPECT_EQ("bWFueS8=", request.at("key"));
  EXPECT_EQ("bWFueTA=", request.at("range_end"));
  EXPECT_EQ(1000, request.at("limit"));
  // Asks for a linearizable read, so a member that lags behind cannot answer with old records.
  EXPECT_EQ(false, request.at("serializable"));
}

TEST_F(EtcdListTest, AUserAndPasswordFromTheEnvironmentAreUsedAndNeverShown) {
  etcd_.user = "lister";
  etcd_.password = "s3cret";
  os_.environment_values["ETCDCTL_USER"] = "lister:s3cret";
  EXPECT_EQ(0, run_with(os_, {"--list", "/ietcd://a:1,b:2/jobs/"}));
  // One sign-in, then the single read, both at the same member.
  EXPECT_EQ((std::vector<std::string>{"auth http://a:1", "range http://a:1"}), etcd_.calls);
  EXPECT_NE(std::string::npos, os_.out.find("etcd://a:1,b:2/jobs/week\n")) << os_.out;
  os_.out.clear();
  etcd_.calls.clear();
  os_.environment_values["ETCDCTL_USER"] = "lister:wrong";
  EXPECT_EQ(0, run_with(os_, {"--list", "/ietcd://a:1,b:2/jobs/"}));
  // A refused sign-in becomes the reason in the row of the prefix, with the member's own message,
  // and the status stays 0.
  EXPECT_NE(std::string::npos,
            os_.out.find("etcd://a:1,b:2/jobs/ (http://a:1: authentication failed: etcdserver: "
                         "authentication failed, invalid user ID or password)\n"))
      << os_.out;
  // Searches both outputs for the password just used.
  EXPECT_EQ(std::string::npos, (os_.out + os_.err).find("wrong"));
}

}  // namespace
}  // namespace quorvin
