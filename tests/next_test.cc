#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "base/text.h"
#include "run/run.h"
#include "tests/fake_platform.h"

namespace quorvin {
namespace {

constexpr const char* kNextRun = "Next run time is on or after ";

// The run times that --next lists.
std::vector<std::string> listed_times(const std::string& out) {
  std::vector<std::string> times;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) == 0) times.push_back(line.substr(2));
  }
  return times;
}

// The time a real run announced as its next one, or "" when it announced none.
std::string announced(const std::string& out) {
  const size_t at = out.find(kNextRun);
  if (at == std::string::npos) return "";
  const size_t begin = at + std::string(kNextRun).size();
  return out.substr(begin, out.find('\n', begin) - begin);
}

// Sets the clock to the time the control file records.
bool clock_at_record(FakePlatform& os, const std::string& record) {
  int hour, minute, day, month, year;
  const size_t at = record.find('#');
  if (at == std::string::npos) return false;
  if (std::sscanf(record.c_str() + at, "#%d:%d;%d/%d/%d", &hour, &minute, &day, &month, &year) !=
      5) {
    return false;
  }
  os.set_local_time(year, month, day, hour, minute);
  return true;
}

// Sets the clock to a time as the messages show it: "12:00 on Fri 5 Jul 2024".
bool clock_at_display(FakePlatform& os, const std::string& shown) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int hour, minute, day, year;
  char month[4] = {};
  if (std::sscanf(shown.c_str(), "%d:%d on %*3s %d %3s %d", &hour, &minute, &day, month, &year) !=
      5) {
    return false;
  }
  for (int i = 0; i < 12; ++i) {
    if (std::string(month) == months[i]) {
      os.set_local_time(year, i + 1, day, hour, minute);
      return true;
    }
  }
  return false;
}

struct NextCase {
  std::vector<std::string> args;  // the command line of the job
  std::string file;               // the control file's name
  std::string content;            // what it holds before, or "" for none
  int year, month, day, hour, minute;
};

class NextTest : public ::testing::Test {
 protected:
  ScopedZone zone_{"CET-1CEST,M3.5.0,M10.5.0/3"};
};

// The command line of the runs after the first: a job started with /r is run on without
// it, from the record the first run wrote.
std::vector<std::string> without_reset(std::vector<std::string> args) {
  std::erase(args, "/r");
  return args;
}

// Runs --next for the case, then the real runs at each time it lists; each real run must
// record the next time of the list.
void expect_real_runs_agree(const NextCase& c) {
  const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
  const std::vector<std::string> later = without_reset(c.args);
  FakePlatform os;
  if (!c.content.empty()) os.files[c.file] = c.content;
  os.set_local_time(c.year, c.month, c.day, c.hour, c.minute, 25);
  const std::int64_t start = os.now_ms;

  std::vector<std::string> next_args = {"--next=6"};
  next_args.insert(next_args.end(), c.args.begin(), c.args.end());
  const int due = run_with(os, next_args);
  ASSERT_EQ("", os.err) << name;
  const std::vector<std::string> times = listed_times(os.out);
  ASSERT_EQ(6u, times.size()) << name << "\n" << os.out;

  // A real run now: due or not, as --next said, and the next time it names is the first.
  os.out.clear();
  os.now_ms = start;
  ASSERT_EQ(due, run_with(os, c.args)) << name;
  if (due == 0) {
    EXPECT_EQ(times[0], announced(os.out)) << name;
  } else {
    EXPECT_NE(std::string::npos,
              os.out.find("No run this time - next run time is on or after " + times[0] + "\n"))
        << name << "\n"
        << os.out;
    // The run that is due at the first time records the second, and so on.
    ASSERT_TRUE(clock_at_display(os, times[0])) << name;
    os.out.clear();
    ASSERT_EQ(0, run_with(os, later)) << name;
    EXPECT_EQ(times[1], announced(os.out)) << name;
  }
  for (size_t i = due == 0 ? 1 : 2; i < times.size(); ++i) {
    ASSERT_TRUE(clock_at_record(os, os.files[c.file])) << name;
    os.out.clear();
    ASSERT_EQ(0, run_with(os, later)) << name << " run " << i;
    EXPECT_EQ(times[i], announced(os.out)) << name << " run " << i;
  }
}

TEST_F(NextTest, ListsTheTimesRealRunsThenRecordForEveryRowOfTheTable) {
  // Every row, from a Tuesday, 2 July 2024, at 14:37 with no control file.
  const char* intervals[] = {"@Sunday", "@Mond",  "@Tues",  "@wed",   "@Th",     "@f",    "@Sa",
                             "@day",    "@min",   "@hour",  "@week",  "@mont",   "@year", "@3days",
                             "@2hours", "@2tues", "@15min", "@2week", "@3month", "@2y"};
  for (const char* interval : intervals) {
    SCOPED_TRACE(interval);
    std::string file = std::string("/state/") + (interval + 1);
    for (char& c : file) c = fold_lower(c);
    expect_real_runs_agree({{interval, "job"}, file + ".qvn", "", 2024, 7, 2, 14, 37});
  }
}

TEST_F(NextTest, ListsTheTimesRealRunsThenRecordFromAControlFileOrAFirstTime) {
  const NextCase cases[] = {
      // A stored time ahead: not due.
      {{"@day", "job"}, "/state/day.qvn", "@day\n$job \n#0:00;5/7/2024\n", 2024, 7, 2, 14, 37},
      // A backlog of weeks.
      {{"@Tues", "job"}, "/state/tues.qvn", "@Tues\n$job \n#0:00;18/6/2024\n", 2024, 7, 4, 9, 0},
      // The end of the month: 31 January steps to 31 February, which is 3 March.
      {{"@month", "job"},
       "/state/month.qvn",
       "@month\n$job \n#0:00;31/1/2023\n",
       2023,
       1,
       31,
       8,
       0},
      // A first time ahead, and one in the hour the clocks skip in spring.
      {{"@Month", "#12:00/5", "job"}, "/state/month.qvn", "", 2024, 7, 3, 9, 0},
      {{"@year", "#2:30/31/3", "job"}, "/state/year.qvn", "", 2024, 1, 10, 9, 0},
      // Across the change to winter time, and with option r, which ignores the file.
      {{"@hour", "job"},
       "/state/hour.qvn",
       "@hour\n$job \n#1:00;27/10/2024\n",
       2024,
       10,
       27,
       0,
       30},
      {{"/r", "@2days", "job"},
       "/state/2days.qvn",
       "@2days\n$job \n#0:00;1/1/2030\n",
       2024,
       7,
       2,
       14,
       37},
      {{"/ijob.qvn", "@min"}, "job.qvn", "", 2024, 7, 2, 23, 58},
  };
  for (const NextCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    expect_real_runs_agree(c);
  }
}

TEST_F(NextTest, WithOptionRListsWhatTheResetRunAndThePlainRunsAfterItRecord) {
  ScopedZone utc("UTC0");
  const std::vector<std::string> jobs[] = {{"@week", "#9:00/1/12", "job"},
                                           {"@month", "#12:00/31/1", "job"},
                                           {"@3days", "job"},
                                           {"@3days", "#9:00/1/12", "job"}};
  // No file, and a file that holds a time of its own, far ahead.
  const char* const records[] = {"", "#9:00;1/1/2030\n"};
  for (bool reset : {true, false}) {
    for (const std::vector<std::string>& job : jobs) {
      for (const char* time_line : records) {
        std::vector<std::string> args = {"/inx.qvn"};
        if (reset) args.insert(args.begin(), "/r");
        args.insert(args.end(), job.begin(), job.end());
        const std::string content = *time_line == '\0' ? "" : job[0] + "\n$job \n" + time_line;
        SCOPED_TRACE(testing::PrintToString(args) + " over " + testing::PrintToString(content));
        // Fri 25 Dec 2026, 14:30.
        expect_real_runs_agree({args, "nx.qvn", content, 2026, 12, 25, 14, 30});
      }
    }
  }
  // The reset run records 27 December; each plain run after it goes a week on.
  FakePlatform os;
  os.set_local_time(2026, 12, 25, 14, 30);
  EXPECT_EQ(0, run_with(os, {"--next=4", "/r", "/inx.qvn", "@week", "#9:00/1/12"}));
  EXPECT_EQ((std::vector<std::string>{"9:00 on Sun 27 Dec 2026", "9:00 on Sun 3 Jan 2027",
                                      "9:00 on Sun 10 Jan 2027", "9:00 on Sun 17 Jan 2027"}),
            listed_times(os.out));
}

TEST_F(NextTest, SaysWhetherTheCallWouldRunAndChangesNothing) {
  FakePlatform os;
  os.set_local_time(2024, 7, 2, 14, 37, 25);
  EXPECT_EQ(0, run_with(os, {"--next=2", "@day", "do.bat"}));
  EXPECT_EQ(
      "Control file /state/day.qvn (none yet)\n"
      "Due now: a run now would run the action\n"
      "Next run times:\n"
      "  0:00 on Wed 3 Jul 2024\n"
      "  0:00 on Thu 4 Jul 2024\n",
      os.out);
  EXPECT_TRUE(os.files.empty());

  os.out.clear();
  os.files["/state/day.qvn"] = "@day\n$do.bat \n#0:00;3/7/2024\n";
  os.files["/state/week.qvn"] = "@week\n$x \n#0:00;1/7/2024\n";
  const auto before = os.files;
  EXPECT_EQ(1, run_with(os, {"--next", "@day", "do.bat"}));
  EXPECT_EQ(
      "Control file /state/day.qvn\n"
      "Not due now: no run before 0:00 on Wed 3 Jul 2024\n"
      "Next run times:\n"
      "  0:00 on Wed 3 Jul 2024\n"
      "  0:00 on Thu 4 Jul 2024\n"
      "  0:00 on Fri 5 Jul 2024\n"
      "  0:00 on Sat 6 Jul 2024\n"
      "  0:00 on Sun 7 Jul 2024\n",
      os.out);
  EXPECT_EQ(0, run_with(os, {"--next", "/p", "@week", "x"}));
  EXPECT_EQ(0, run_with(os, {"--next", "/r", "@day", "do.bat"}));
  EXPECT_NE(std::string::npos, os.out.find("Control file /state/day.qvn (ignored: option r)\n"));
  EXPECT_EQ("", os.err);
  EXPECT_EQ(before, os.files);
  EXPECT_TRUE(os.commands.empty());
  EXPECT_EQ(0, os.state_directories_made);
  for (const std::string& event : os.events) {
    EXPECT_TRUE(event.rfind("read ", 0) == 0 || event == "flush") << event;
  }
}

// A preview without action words must say what the same preview with the file's action
// says.
TEST_F(NextTest, WithoutActionWordsShowsTheJobWithTheActionOfItsFile) {
  const struct {
    std::vector<std::string> job;  // the command line without the action
    std::string content;           // of job.qvn
    std::string action;            // the words of the same job, or "" for none
    int status;
  } cases[] = {
      {{"/ijob.qvn", "@week"}, "@week\n$x \n#0:00;1/7/2024\n", "x", 0},
      {{"/ijob.qvn", "@Week", "#9:00"}, "  @week\n  $echo a b \n#0:00;10/7/2024\n", "echo a b", 1},
      // Without a "$" line there is no action to take.
      {{"/ijob.qvn", "@week"}, "@week\n#0:00;10/7/2024\n", "", 1},
      // The interval must still be the file's.
      {{"/ijob.qvn", "@week"}, "@month\n$x \n#0:00;1/7/2024\n", "x", 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::vector<std::string> preview = {"--next=3"};
    preview.insert(preview.end(), c.job.begin(), c.job.end());
    std::vector<std::string> with_action = preview;
    if (!c.action.empty()) with_action.push_back(c.action);

    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    os.files["job.qvn"] = c.content;
    EXPECT_EQ(c.status, run_with(os, preview));
    const std::string out = os.out, err = os.err;
    EXPECT_EQ(c.status == 255, !err.empty()) << err;
    os.out.clear();
    os.err.clear();
    EXPECT_EQ(c.status, run_with(os, with_action));
    EXPECT_EQ(os.out, out);
    EXPECT_EQ(os.err, err);
  }
}

TEST_F(NextTest, EndsWithTheStatusOfARunForItsErrors) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"--next", "@week", "y"},
       255,
       "\nError - control file /state/week.qvn already in use. New time interval of @week\n"
       "for action:  y \n"
       "does not match the control file entry: x \n"
       "Use /r option if testing or delete /state/week.qvn if you want to change\n"
       "the settings. You can specify a different control file via the /i option\n"},
      {{"--next", "/isecret.qvn", "@day"},
       255,
       "Error: Unable to read control file secret.qvn\nsecret.qvn: Permission denied\n"},
      {{"--next", "@mo"},
       1,
       "Error in @mo: Time interval parameter either not recognised or too short to be "
       "unique\n"},
      {{"--next", "@0day"}, 255, "Error in @0day: Time interval count must be from 1 to 32767\n"},
  };
  for (const auto& c : cases) {
    FakePlatform os;
    os.set_local_time(2024, 7, 2, 14, 37, 25);
    os.files["/state/week.qvn"] = "@week\n$x \n#0:00;1/7/2024\n";
    os.unreadable["secret.qvn"] = "Permission denied";
    EXPECT_EQ(c.status, run_with(os, c.args)) << c.err;
    EXPECT_EQ(c.err, os.err);
    EXPECT_EQ("", os.out);
  }
  // A state directory that a run refuses is refused, and none is made.
  FakePlatform os;
  os.state_problem = StateDirectory::kOpenToOthers;
  EXPECT_EQ(255, run_with(os, {"--next", "@day"}));
  EXPECT_EQ(0, os.state_directories_made);
}

TEST_F(NextTest, StopsWhereTheCalendarEnds) {
  FakePlatform os;
  os.set_local_time(9997, 6, 1, 12, 0);
  EXPECT_EQ(0, run_with(os, {"--next", "@year"}));
  EXPECT_EQ(
      "Control file /state/year.qvn (none yet)\n"
      "Due now: a run now would run the action\n"
      "Next run times:\n"
      "  0:00 on Thu 1 Jan 9998\n"
      "  0:00 on Fri 1 Jan 9999\n",
      os.out);
  EXPECT_EQ("Addition of time interval failed\n", os.err);
}

}  // namespace
}  // namespace quorvin
