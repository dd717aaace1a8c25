// Odd arguments and odd control files, through the built binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/binary.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

// Each test gets a new fixture and so an empty home directory; runs within one test share it,
// which lets a second run find the control file of the first.
class BadInput : public ::testing::Test {
 protected:
  TempDir home_;
  BinaryResult run(std::vector<std::string> args) {
    BinaryCall call;
    call.args = std::move(args);
    // A zone without offset changes: no hour repeats, so stored time lines carry no offset mark.
    call.env = {"HOME=" + home_.path(), "TZ=UTC0"};
    call.directory = home_.path();
    // Bounds a run that hangs, for instance on opening a pipe that has no writer.
    call.timeout_seconds = 30;
    return run_binary(call);
  }
  std::string state(const std::string& name) { return home_.file(".local/state/quorvin/" + name); }
};

TEST_F(BadInput, ActionsAtTheLengthLimit) {
  // The stored action has a blank after each word: "true " is 5 characters, the 249 left by
  // substr(5) and their blank make 255. One more letter, from substr(4), makes 256 and is refused.
  const std::string fits(254, 'a');  // with its blank: 255
  BinaryResult ok = run({"/s", "@day", "true", fits.substr(5)});
  EXPECT_EQ(0, ok.status) << ok.err;
  BinaryResult too_long = run({"/s", "/r", "@day", "true", fits.substr(4)});
  EXPECT_EQ(255, too_long.status);
  EXPECT_EQ("Error in " + fits.substr(4) + ": The action is longer than 255 characters\n",
            too_long.err);
}

TEST_F(BadInput, UnusualWordsSurviveTheRoundTripThroughTheFile) {
  const std::vector<std::vector<std::string>> calls = {
      {"@d\tx", "true", "tab\there"},
      {"@1d\xc3\xa9t\xc3\xa9", "true", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"@dbin\x01\x7f\xfe", "true", "\x01\x02\x7f\x80\xff"},
      {"@d/../../escape", "true"},
  };
  // Status 0 means the action ran and was stored. The repeat has to give 1, not yet due; a word
  // read back differently would count as another action and give 255.
  for (const std::vector<std::string>& words : calls) {
    std::vector<std::string> args = {"/s"};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(0, run(args).status) << words[0];
    BinaryResult again = run(args);
    EXPECT_EQ(1, again.status) << words[0] << again.err;
  }
  // Every name stayed inside the state directory, made of safe characters.
  for (const auto& entry : std::filesystem::directory_iterator(state(""))) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(std::string::npos, name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_."))
        << name;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.file("escape.qvn")));
  // Line ends cannot be stored, so they are refused before anything is written.
  BinaryResult line_end = run({"@day", "echo", "one\ntwo"});
  EXPECT_EQ(255, line_end.status);
  // The message shows the line end as a backslash and an n, so the error itself stays on one line.
  EXPECT_EQ("Error in one\\ntwo: An action cannot hold a line end\n", line_end.err);
}

struct FileCase {
  const char* what;
  // A std::string with an explicit length can hold zero bytes, which a plain C string would end
  // at.
  std::string content;
  int status;
  const char* message;  // a part of standard error, or "" for none
};

TEST_F(BadInput, OddControlFiles) {
  const std::string ten_megabytes_of_lines = [] {
    std::string text;
    while (text.size() < 10 * 1024 * 1024) text += "a comment line that is ignored\n";
    return text;
  }();
  // Starts with a valid entry whose time is long past, so only the size can be the reason for
  // refusing it.
  const std::string too_large = "@day\n$true \n#0:00;1/1/2024\n" + std::string(64 * 1024, '.');
  // Status 0 marks contents that are accepted, run and rewritten; 255 marks those refused. A cut
  // "#0:0" is still accepted, as it reads as hour 0 and minute 0 and the later numbers are
  // optional.
  const FileCase cases[] = {
      {"empty", "", 0, ""},
      // A file with no entry of ours before its time is someone else's: left alone.
      {"binary", std::string("\x00\x01\x02\xff\xfe junk\r\n\x00\x00", 13), 255,
       "day.qvn is not a control file\n"},
      {"truncated in the action line", "@day\n$tru", 255, "control file entry: tru\n"},
      {"truncated in the time line", "@day\n$true \n#0:0", 0, ""},
      {"a time line only", "#", 255, "day.qvn is not a control file\n"},
      {"a script", "#!/bin/sh\necho hi\n", 255, "day.qvn is not a control file\n"},
      // A control file of ours is small: reading stops at 64 KiB.
      {"ten megabytes", ten_megabytes_of_lines, 255, ": file too large\n"},
      {"one byte too large", too_large, 255, ": file too large\n"},
      {"a long action line", "@day\n$" + std::string(60000, 'x') + "\n", 255,
       "does not match the control file entry: xxx"},
  };
  for (const FileCase& c : cases) {
    // A new directory for each case lets the file always be called day.qvn, the name the expected
    // messages contain.
    TempDir dir;
    const std::string name = dir.file("day.qvn");
    write_whole(name, c.content);
    BinaryResult r = run({"/s", "/i" + name, "@day", "true"});
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, r.status);
    // An empty message demands empty standard error; searching for "" would succeed on any output.
    if (*c.message == '\0') {
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_NE(std::string::npos, r.err.find(c.message));
    }
    if (c.status == 0) {
      // Only the start is compared, since the date after "#0:00;" depends on the day the test
      // runs. The repeat then shows that the rewritten file is readable and no longer due.
      EXPECT_EQ(0u, read_whole(name).find("@day\n$true \n#0:00;"));
      EXPECT_EQ(1, run({"/s", "/i" + name, "@day", "true"}).status);
    } else {
      // A refused file has to keep every byte, whoever it belongs to.
      EXPECT_EQ(c.content, read_whole(name));
    }
  }
}

// A pipe stands for every name that is no regular file (/dev/null, say): a test that got
// it wrong on a device would damage the machine.
TEST_F(BadInput, ADirectoryOrAPipeInPlaceOfTheFileIsNeitherReadNorReplaced) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("day.qvn"));
  // An assertion that ends the test: without the pipe, the link below would dangle and the loop
  // would check something else.
  ASSERT_EQ(0, ::mkfifo(dir.file("pipe.qvn").c_str(), 0600));
  std::filesystem::create_symlink(dir.file("pipe.qvn"), dir.file("link.qvn"));
  for (const std::string& name :
       {dir.file("day.qvn"), dir.file("pipe.qvn"), dir.file("link.qvn")}) {
    // The action would create "ran", so the missing file proves that nothing was run after the
    // refusal. The link case shows that the type check looks at what a link points to.
    BinaryResult r = run({"/s", "/i" + name, "@day", "touch", dir.file("ran")});
    EXPECT_EQ(255, r.status) << name;
    EXPECT_EQ("Error: Unable to read control file " + name + "\n" + name + ": not a regular file\n",
              r.err);
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("day.qvn")));
  EXPECT_TRUE(std::filesystem::is_fifo(dir.file("pipe.qvn")));
  // is_symlink looks at the link itself, whereas is_fifo and is_directory follow links; a replaced
  // link would fail here.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.qvn")));
}

// The first run finds the 2024 time due through the link; the second gives 1 because it reads the
// new file now standing in the link's place.
TEST_F(BadInput, ALinkedFileIsReadThroughItsLinkAndTheLinkReplaced) {
  TempDir dir;
  write_whole(dir.file("target.qvn"), "@day\n$\n#0:00;1/1/2024\n");
  std::filesystem::create_symlink(dir.file("target.qvn"), dir.file("link.qvn"));
  EXPECT_EQ(0, run({"/s", "/i" + dir.file("link.qvn"), "@day"}).status);
  EXPECT_EQ(1, run({"/s", "/i" + dir.file("link.qvn"), "@day"}).status);
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file("link.qvn")));
  EXPECT_EQ(0u, read_whole(dir.file("link.qvn")).find("@day\n$\n#0:00;"));
  // The target still holds its old time, so the update was not written through the link.
  EXPECT_EQ("@day\n$\n#0:00;1/1/2024\n", read_whole(dir.file("target.qvn")));
}

}  // namespace
}  // namespace quorvin
