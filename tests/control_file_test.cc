/*
 * Checks how a control record is named, laid out, read back and replaced, all against an in-memory
 * platform. A record is an "@" interval line, a "$" action line and a "#" time line. The reading
 * tests go through check(), which seeds a start time, hands the content to check_control_file and
 * returns what came out, while conflict() builds the error text to expect. The writing tests look
 * at the fake's file map afterwards, and make a named step fail to see what is left behind.
 */
#include "control/control_file.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "schedule/schedule.h"
#include "tests/fake_platform.h"
#include "tests/write_record.h"

namespace quorvin {
namespace {

// conflict() and the write tests spell this path out in their expected messages, so it can't be
// changed here alone.
constexpr const char* kName = "/state/day.qvn";

// Letters are lowered, the name is cut to eight characters and a slash, blank or non-ASCII byte
// becomes "_", so "d/../x" can't lead out of the directory. Because of the cut, "Wednesday" and
// "Wednesdays" share the file wednesda.qvn.
TEST(ControlFileName, FoldsAndCleansTheFirstEightCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"day", "/s/day.qvn"},
      {"DAY", "/s/day.qvn"},
      {"3days", "/s/3days.qvn"},
      {"1d", "/s/1d.qvn"},
      {"Wednesday", "/s/wednesda.qvn"},
      {"Wednesdays", "/s/wednesda.qvn"},
      {"d/../x", "/s/d_.._x.qvn"},
      {"d x\t", "/s/d_x_.qvn"},
      {"T\xc3\xbc", "/s/t__.qvn"},
      {"2h-a_b.c", "/s/2h-a_b.c.qvn"},
  };
  for (const auto& [text, name] : cases) {
    EXPECT_EQ(name, default_control_file_name("/s/", text)) << text;
  }
}

// The time line is passed in with its newline already on it. The action keeps its trailing blank,
// and an empty action still gets its "$" line.
TEST(ControlFileRecord, IsThreeLines) {
  EXPECT_EQ("@day\n$do.bat \n#0:00;3/7/2024\n",
            control_file_record("day", "do.bat ", "#0:00;3/7/2024\n"));
  EXPECT_EQ("@2h\n$\n#14:05;31/12/2040\n", control_file_record("2h", "", "#14:05;31/12/2040\n"));
}

// What a check left behind: end is empty when the run may go on and holds the exit status when it
// may not.
struct Checked {
  Outcome end;
  std::time_t next_run;
  std::tm schedule_time;
  std::string err, out;
};

Checked check(const std::string& content, const char* interval, const std::string& action,
              bool trace = false, bool commands_ignore_case = false) {
  // The "#" time is read in the local zone, so the expected epoch values hold only while this is
  // in scope.
  ScopedZone zone("UTC0");
  FakePlatform os;
  os.ignore_case = commands_ignore_case;
  Session session{os};
  session.trace_flag = trace ? 1 : 0;
  Checked c;
  // A value that none of the time lines here produce, so a test can tell that next_run was not
  // touched.
  c.next_run = 12345;
  // The day before the usual stored time of 3 July. Fields that a time line leaves out keep these
  // values.
  c.schedule_time = wall_clock(2024, 7, 2, 0, 0);
  c.end =
      check_control_file(session, kName, content, interval, action, c.schedule_time, c.next_run);
  c.err = os.err;
  c.out = os.out;
  return c;
}

// The "@" is added to the interval here, but entry must come as the message shows it: with "@" for
// an interval, without "$" for an action.
std::string conflict(const std::string& interval, const std::string& action,
                     const std::string& entry) {
  return "\nError - control file /state/day.qvn already in use. New time interval of @" + interval +
         "\nfor action:  " + action + "\ndoes not match the control file entry: " + entry +
         "\nUse /r option if testing or delete /state/day.qvn if you want to change\nthe "
         "settings. You can specify a different control file via the /i option\n";
}

TEST(ControlFileCheck, AMatchingFileGivesItsNextTime) {
  const std::time_t third_of_july = 1719964800;  // 0:00 UTC on 3 July 2024
  // Case of the interval, CRLF, leading blanks, a missing last newline and junk in front are all
  // accepted. In the last content, "$other" and "@week" after the time line must be ignored, or
  // they would conflict.
  for (const char* content :
       {"@day\n$do.bat \n#0:00;3/7/2024\n", "@DAY\n$do.bat \n#0:00;3/7/2024\n",
        "@day\r\n$do.bat \r\n#0:00;3/7/2024\r\n", "  @day\n  $do.bat \n  #0:00;3/7/2024",
        "junk\n\n@day\n$do.bat \n#0:00;3/7/2024\n$other\n@week\n"}) {
    Checked c = check(content, "day", "do.bat ");
    EXPECT_FALSE(c.end) << content;
    EXPECT_EQ("", c.err);
    EXPECT_EQ(third_of_july, c.next_run) << content;
    EXPECT_EQ(3, c.schedule_time.tm_mday);
    // The record holds no weekday, so it has to be worked out from the date: 3 is Wednesday, with
    // Sunday as 0.
    EXPECT_EQ(3, c.schedule_time.tm_wday);
  }
}

TEST(ControlFileCheck, TheActionIgnoresCaseOnlyWhereCommandsDo) {
  // Two commands to the shell, one to cmd.exe; the interval ignores case everywhere.
  const std::string file = "@DAY\n$echo JOB-A \n#0:00;3/7/2024\n";
  Checked exact = check(file, "day", "echo job-A ");
  // The -1 stands for a check that let the run go on, so a missing conflict fails the comparison.
  EXPECT_EQ(255, exact.end.value_or(-1));
  EXPECT_EQ(conflict("day", "echo job-A ", "echo JOB-A "), exact.err);
  Checked folded = check(file, "day", "echo job-A ", false, true);
  EXPECT_FALSE(folded.end);
  EXPECT_EQ("", folded.err);
}

// One "@" or "$" line before any "#" line is enough, in either order and after junk. A shell
// script is refused because its first line starts with "#". Empty content counts as ours, but
// blank lines alone do not.
TEST(ControlFileCheck, OnlyARecordWithAnEntryBeforeItsTimeIsOurs) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"@day\n$x \n#0:00;3/7/2024\n", true},
      {"$x \n@day\n", true},
      {"\n  \n  @day\r\n#0:00;3/7/2024\r\n", true},
      {"junk\n$x \n#1\n", true},
      {"#!/bin/sh\necho hi\n", false},
      {"#0:00;3/7/2024\n@day\n$x \n", false},
      {"  #\n", false},
      {"just some text\n", false},
      {"\n\n", false},
  };
  for (const auto& [content, ours] : cases) {
    EXPECT_EQ(ours, is_control_record(content)) << content;
  }
}

TEST(ControlFileText, ControlCharactersAreShownAsBytes) {
  // Some literals are split because a hex escape takes in every hex digit that follows: "\x9b" and
  // "2J" written together would read the 2 as part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text\tand a tab", "plain text\tand a tab"},
      {"\x1b[2J\x07\x7f", "\\x1b[2J\\x07\\x7f"},
      // C1 controls: raw bytes, and U+0080 to U+009F in UTF-8 (CSI is 0x9b).
      {"a\x9b"
       "2Jb\x80\x9f",
       "a\\x9b"
       "2Jb\\x80\\x9f"},
      {"\xc2\x9b"
       "2J \xc2\x80",
       "\\xc2\\x9b"
       "2J \\xc2\\x80"},
      // Other characters stay, though their bytes may lie in 0x80 to 0x9f.
      {"\xc2\xa0 \xc3\x80 \xe2\x82\xac \xf0\x9f\x98\x80 T\xc3\xbc",
       "\xc2\xa0 \xc3\x80 \xe2\x82\xac \xf0\x9f\x98\x80 T\xc3\xbc"},
      // A lead byte without its continuation, and bytes past 0x9f alone, are no controls.
      {"\xc3 \xa0\xff", "\xc3 \xa0\xff"},
      {"\xe2\x82", "\xe2\\x82"},
      // The marks and overrides that turn the direction of text, which could make a
      // message read backwards.
      {"a\xe2\x80\xae"
       "b\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c",
       "a\\xe2\\x80\\xaeb\\xe2\\x80\\xac\\xe2\\x81\\xa6\\xe2\\x81\\xa9\\xe2\\x80\\x8f\\xd8\\x9c"},
      // Characters beside them stay: an en dash, a word joiner, the next block up.
      {"\xe2\x80\x93 \xe2\x81\xa0 \xe2\x81\xaa", "\xe2\x80\x93 \xe2\x81\xa0 \xe2\x81\xaa"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(shown, shown_safely(text)) << text;
}

TEST(ControlFileCheck, NoTimeLineLeavesNextRunAlone) {
  Checked c = check("@day\n$do.bat \n", "day", "do.bat ");
  EXPECT_FALSE(c.end);
  EXPECT_EQ(12345, c.next_run);
  EXPECT_EQ(2, c.schedule_time.tm_mday);
  EXPECT_FALSE(check("", "day", "do.bat ").end);
}

// Months count from 0, so 6 is the July that check() put in.
TEST(ControlFileCheck, ATimeLineWithoutAMonthKeepsTheMonth) {
  Checked c = check("#6:30", "day", "");
  EXPECT_EQ(6, c.schedule_time.tm_mon);
  EXPECT_EQ(6, c.schedule_time.tm_hour);
  EXPECT_EQ(30, c.schedule_time.tm_min);
}

TEST(ControlFileCheck, ConflictsNameTheEntryAndEndWith255) {
  struct Case {
    std::string content;
    const char* interval;
    std::string action;
    std::string message;
  };
  // Intervals must match in full, so "Wednesdays" conflicts with "@Wednesday" although both lead
  // to the same default file name. Blanks before "$" are dropped, but the one after the action
  // counts: "do.bat" is not "do.bat ".
  const Case cases[] = {
      {"@day\n$do.bat \n#0:00;3/7/2024\n", "1day", "do.bat ", conflict("1day", "do.bat ", "@day")},
      {"@day\n$do.bat \n#0:00;3/7/2024\n", "days", "do.bat ", conflict("days", "do.bat ", "@day")},
      {"@Wednesday\n$x \n", "Wednesdays", "x ", conflict("Wednesdays", "x ", "@Wednesday")},
      {"@day\n$do.bat \n", "day", "other ", conflict("day", "other ", "do.bat ")},
      {"@day\n$do.bat \n", "day", "", conflict("day", "(No action specified)", "do.bat ")},
      {"@day\n$\n", "day", "x ", conflict("day", "x ", "(No action specified)")},
      {"   $do.bat\n", "day", "do.bat ", conflict("day", "do.bat ", "do.bat")},
      {"$" + std::string(1000, 'z') + "\n", "day", "z ",
       conflict("day", "z ", std::string(1000, 'z'))},
  };
  for (const Case& c : cases) {
    Checked r = check(c.content, c.interval, c.action);
    EXPECT_EQ(255, r.end.value_or(-1)) << c.content;
    EXPECT_EQ(c.message, r.err);
  }
}

TEST(ControlFileCheck, LongActionLinesAreReadWhole) {
  // 255 characters with the blank. If the line were cut anywhere, the entry would differ from the
  // action and the check would report a conflict.
  const std::string action = std::string(254, 'a') + " ";
  Checked c = check("@day\n$" + action + "\n#0:00;3/7/2024\n", "day", action);
  EXPECT_FALSE(c.end);
  EXPECT_EQ("", c.err);
}

TEST(ControlFileCheck, TraceShowsTheStoredTime) {
  Checked c = check("#0:00;3/7/2024\n", "day", "", true);
  EXPECT_EQ("Data file data is 1719964800 which is Wed Jul 03 00:00:00 2024\n\n", c.out);
}

TEST(ControlFileWrite, ReplacesTheFileWithTheRecord) {
  FakePlatform os;
  os.files[kName] = "old";
  Session session{os};
  EXPECT_FALSE(write_record(session, kName, "day", "do.bat ", wall_clock(2024, 7, 3, 0, 0), -1));
  EXPECT_EQ("@day\n$do.bat \n#0:00;3/7/2024\n", os.files[kName]);
  // The record is written to a ".new" file first, and the rename must leave only the final name.
  EXPECT_EQ(1u, os.files.size());
  EXPECT_EQ("", os.err);
}

// The old file is untouched until the rename, so a failure at any of these steps leaves it whole.
// The first four steps report the ".new" name, the rename reports the final one.
TEST(ControlFileWrite, AFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
  const std::pair<const char*, const char*> cases[] = {
      {"create", "/state/day.qvn.new"}, {"write", "/state/day.qvn.new"},
      {"sync", "/state/day.qvn.new"},   {"close", "/state/day.qvn.new"},
      {"rename", "/state/day.qvn"},
  };
  for (const auto& [step, failed] : cases) {
    FakePlatform os;
    os.files[kName] = "old";
    os.fail_step = step;
    Session session{os};
    EXPECT_EQ(
        255, write_record(session, kName, "day", "", wall_clock(2024, 7, 3, 0, 0), -1).value_or(-1))
        << step;
    EXPECT_EQ("old", os.files[kName]) << step;
    EXPECT_EQ(1u, os.files.size()) << step;
    EXPECT_EQ(
        "Error: Unable to open data file /state/day.qvn so unable to set up delay for next "
        "run\n" +
            std::string(failed) + ": Input/output error\n",
        os.err);
  }
}

// By now the rename has put the new record in place, so the run may go on: only its survival of a
// crash is in doubt.
TEST(ControlFileWrite, AFailedDirectorySyncAfterTheRenameIsOnlyAWarning) {
  FakePlatform os;
  os.fail_step = "syncdir";
  Session session{os};
  EXPECT_FALSE(write_record(session, kName, "day", "", wall_clock(2024, 7, 3, 0, 0), -1));
  EXPECT_EQ("@day\n$\n#0:00;3/7/2024\n", os.files[kName]);
  EXPECT_EQ(
      "Warning: the new next run time of /state/day.qvn may not survive a crash: Input/output "
      "error\n",
      os.err);
}

}  // namespace
}  // namespace quorvin
