#include <gtest/gtest.h>

#include "run/run.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

// A control file of @min whose next run is at the given time in July 2024.
std::string min_record(int day, int hour, int minute) {
  return "@min\n$x \n#" + std::to_string(hour) + ":" + (minute < 10 ? "0" : "") +
         std::to_string(minute) + ";" + std::to_string(day) + "/7/2024\n";
}

class ListTest : public ::testing::Test {
 protected:
  ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
  FakePlatform os_;

  ListTest() { os_.set_local_time(2024, 7, 2, 14, 37, 25); }

  // When a file was last written, as the local wall clock read then.
  void written(const std::string& path, int day, int hour, int minute) {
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
    os_.files["/state/day.qvn.lock"] = "";
    os_.files["/state/week.qvn"] =
        "@week\n$clean up \n#0:00;7/7/2024\n"
        "result id=testhost:4242:1719817200:aa host=testhost pid=4242 started=1719817200\n";
    os_.files["/state/week.qvn.new"] = "@week\n$clean";
    os_.files["/state/2h.qvn"] = "@2h\n$\n";
    os_.files["/state/month.qvn"] = "@day\n$x \n#0:00;1/8/2024\n";
    os_.files["/state/tu.qvn"] = "@tu\n$a \n$b \n#0:00;1/8/2024\n";
    os_.files["/state/notes.txt"] = "shopping: milk\n";
    os_.files["/state/mon.qvn"] = "@mon\n$x \n";
    os_.unreadable["/state/secret.qvn"] = "Permission denied";
    written("/state/day.qvn", 1, 8, 5);
    written("/state/week.qvn", 1, 9, 0);
    written("/state/notes.txt", 2, 10, 30);
  }
};

TEST_F(ListTest, ShowsEveryFileOfTheStateDirectoryAndTheNamedOnesAsATable) {
  fill_state_directory();
  // Started here by a process that is gone: a crash, or a power cut.
  os_.files["/jobs/a.qvn"] =
      "@Tues\n$report \n#6:30;9/7/2024\n"
      "result id=testhost:9:1719900000:bb host=testhost pid=9 started=1719900000\n";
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
    EXPECT_NE(std::string::npos, os_.out.find(std::string("  ") + c.left + "  ")) << c.left << "\n"
                                                                                  << os_.out;
  }
}

TEST_F(ListTest, ChangesNothingAndTakesNoLock) {
  fill_state_directory();
  const auto before = os_.files;
  EXPECT_EQ(0, run_with(os_, {"--list"}));
  EXPECT_EQ(0, run_with(os_, {"--list", "--json", "/i/state/day.qvn"}));
  EXPECT_EQ(before, os_.files);
  EXPECT_EQ(0, os_.state_directories_made);
  for (const std::string& event : os_.events) {
    EXPECT_TRUE(event.rfind("read ", 0) == 0 || event.rfind("list ", 0) == 0 || event == "flush")
        << event;
  }
}

TEST_F(ListTest, JsonGivesOneObjectPerLineWithTheSameFields) {
  fill_state_directory();
  os_.files["/state/say.qvn"] = "@xyz\n$say \n";
  os_.unreadable.clear();
  for (const char* name : {"/state/2h.qvn", "/state/mon.qvn", "/state/month.qvn",
                           "/state/notes.txt", "/state/tu.qvn"}) {
    os_.files.erase(name);
  }
  EXPECT_EQ(0, run_with(os_, {"--list", "--json"}));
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
    FakePlatform os;
    os.state_problem = c.problem;
    EXPECT_EQ(255, run_with(os, {"--list"})) << c.message;
    EXPECT_EQ(c.message, os.err);
    EXPECT_EQ("", os.out);
  }
  FakePlatform os;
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
  EXPECT_EQ("", os_.out);
}

}  // namespace
}  // namespace quorvin
