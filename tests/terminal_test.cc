// The confirmation prompt on a real pseudo-terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/binary.h"
#include "tests/temp_dir.h"
#include "tests/terminal_run.h"

namespace quorvin {
namespace {

TEST(Terminal, YesAndEnterGoAheadAndNoPostpones) {
  const std::pair<std::string, int> answers[] = {{"y", 0}, {"\r", 0}, {"n", 1}, {"\x1b", 1}};
  for (const auto& [key, status] : answers) {
    TempDir home;
    TerminalRun run(home.path(), {"/s/p", "@day", "echo", "ACTION-RAN"});
    ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
    run.type(key);
    EXPECT_EQ(status, run.wait()) << run.screen;
    EXPECT_TRUE(run.settings_restored());
    if (status == 0) {
      EXPECT_NE(std::string::npos, run.screen.find("(y) y\r\r\nACTION-RAN\r\n")) << run.screen;
    } else {
      EXPECT_NE(std::string::npos, run.screen.find("\r\r\nAction posponed\r\n")) << run.screen;
      EXPECT_EQ(std::string::npos, run.screen.find("\nACTION-RAN"));
    }
    // The typed key is not echoed by the terminal itself: only the prompt's own echo.
    EXPECT_EQ(std::string::npos, run.screen.find("(y) yy"));
  }
}

TEST(Terminal, TheCountdownRewritesOneLineAndTimesOut) {
  TempDir home;
  TerminalRun run(home.path(), {"/s/p/t2", "@day", "echo", "ACTION-RAN"});
  EXPECT_EQ(0, run.wait());
  const std::string expected =
      "Time interval since last run expired - action is:\r\n     echo ACTION-RAN \r\n"
      "\r< 2> Do you want to proceed? (y) \r< 1> Do you want to proceed? (y) "
      "\r< 0> Do you want to proceed? (y)  - timed out - action proceeding\r\r\n"
      "ACTION-RAN\r\n";
  EXPECT_EQ(expected, run.screen);
  EXPECT_TRUE(run.settings_restored());
}

TEST(Terminal, SettingsComeBackWhenASignalEndsThePrompt) {
  const std::pair<int, const char*> signals[] = {
      {SIGINT, "\x03"}, {SIGINT, nullptr}, {SIGTERM, nullptr}, {SIGHUP, nullptr}};
  for (const auto& [signal_number, keys] : signals) {
    TempDir home;
    TerminalRun run(home.path(), {"/s/p", "@day", "echo", "ACTION-RAN"});
    ASSERT_TRUE(run.wait_for(kQuestion));
    if (keys) {
      run.type(keys);
    } else {
      ::kill(run.pid(), signal_number);
    }
    EXPECT_EQ(128 + signal_number, run.wait()) << signal_number;
    EXPECT_TRUE(run.settings_restored()) << signal_number;
    EXPECT_EQ(std::string::npos, run.screen.find("\nACTION-RAN"));
    // Nothing was recorded: the next run is still due.
    TerminalRun again(home.path(), {"/s", "@day"});
    EXPECT_EQ(0, again.wait());
  }
}

// A second run of the same job, with the same home and zone as TerminalRun's.
BinaryResult run_beside(const std::string& home, std::vector<std::string> args) {
  BinaryCall call;
  call.args = std::move(args);
  call.env = {"HOME=" + home, "TZ=UTC0"};
  call.timeout_seconds = 3;  // well under the thirty seconds of a countdown
  return run_binary(call);
}

TEST(Terminal, ARunAtThePromptKeepsNoOtherRunWaiting) {
  TempDir home;
  TerminalRun run(home.path(), {"/s/p", "@day", "echo", "ACTION-RAN"});
  ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
  // Within a second, not after the countdown of thirty.
  const BinaryResult beside = run_beside(home.path(), {"/s", "@day", "echo", "ACTION-RAN"});
  EXPECT_EQ(0, beside.status);
  EXPECT_EQ("ACTION-RAN\n", beside.out);
  // The answer comes after the other run did the job: nothing runs twice.
  run.type("y");
  EXPECT_EQ(1, run.wait()) << run.screen;
  EXPECT_EQ(std::string::npos, run.screen.find("\nACTION-RAN"));
  EXPECT_TRUE(run.settings_restored());
}

TEST(Terminal, AStoppedPromptGivesTheTerminalBackAndHoldsNothing) {
  TempDir home;
  TerminalRun run(home.path(), {"/s/p", "@day", "echo", "ACTION-RAN"});
  ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
  run.type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(run.stopped_within(20000));
  EXPECT_TRUE(run.settings_restored());
  EXPECT_EQ(0, run_beside(home.path(), {"/s", "@day", "echo", "ACTION-RAN"}).status);
  // Continued, it takes keys without echo once more.
  ::kill(run.pid(), SIGCONT);
  ASSERT_TRUE(run.wait_for_keys_without_echo()) << run.screen;
  run.type("n");
  EXPECT_EQ(1, run.wait()) << run.screen;
  EXPECT_EQ(std::string::npos, run.screen.find("(y) nn"));
  EXPECT_TRUE(run.settings_restored());
}

TEST(Terminal, ARunInTheBackgroundOrAwayFromItsTerminalTakesNoKeysAndIsNeverStopped) {
  // In the background of its terminal, as "quorvin /p ... &" is; and with standard input a
  // terminal that is not its controlling one, as under setsid, where the keys typed are
  // the shell's. setsid waits for the run: a leader of its process group, it runs it in a
  // child, and ended at once it would hang up the terminal under the run's last lines.
  for (const bool background : {true, false}) {
    TempDir home;
    TerminalRun run(home.path(), {}, {}, background,
                    background
                        ? shell_script("exec \"$Q\" /s/p/t10 @day echo ACTION-RAN")
                        : shell_script("exec setsid -w \"$Q\" /s/p/t10 @day echo ACTION-RAN"));
    EXPECT_FALSE(run.stopped_within(1000)) << background;
    EXPECT_EQ(0, run.wait()) << background << run.screen;
    EXPECT_NE(std::string::npos, run.screen.find("no terminal to answer")) << run.screen;
    EXPECT_NE(std::string::npos, run.screen.find("ACTION-RAN")) << run.screen;
    EXPECT_TRUE(run.settings_restored()) << background;
  }
}

TEST(Terminal, EverySignalThatEndsThePromptRestoresTheTerminalFirst) {
  for (int signal_number : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM}) {
    TempDir home;
    TerminalRun run(home.path(), {"/s/p", "@day", "echo", "ACTION-RAN"});
    ASSERT_TRUE(run.wait_for(kQuestion));
    ::kill(run.pid(), signal_number);
    EXPECT_EQ(128 + signal_number, run.wait()) << signal_number;
    EXPECT_TRUE(run.settings_restored()) << signal_number;
  }
}

TEST(Terminal, ASignalTheCallerIgnoredStaysIgnoredAtThePrompt) {
  TempDir home;
  TerminalRun run(home.path(), {"/s/p", "@day", "echo", "ACTION-RAN"}, {SIGHUP, SIGINT});
  ASSERT_TRUE(run.wait_for(kQuestion));
  ::kill(run.pid(), SIGHUP);
  ::kill(run.pid(), SIGINT);
  run.type("n");
  EXPECT_EQ(1, run.wait()) << run.screen;
  EXPECT_NE(std::string::npos, run.screen.find("Action posponed"));
}

TEST(Terminal, AnArrowKeyIsOneKeyAndIsNotEchoed) {
  for (const char* key : {"\x1b[A", "\x1bOP", "\x1b[1;5C", "\xc3\xa9", "\x1b"}) {
    TempDir home;
    TerminalRun run(home.path(), {"/s/p", "@day", "echo", "ACTION-RAN"});
    ASSERT_TRUE(run.wait_for(kQuestion));
    run.type(key);
    EXPECT_EQ(1, run.wait()) << run.screen;
    // Nothing after the question but the line end: no raw Escape for the terminal to act
    // on, no rest of the sequence for the shell to read as a command.
    EXPECT_NE(std::string::npos, run.screen.find(std::string(kQuestion) + "\r\r\nAction posponed"))
        << run.screen;
    EXPECT_EQ(std::string::npos, run.screen.find('\x1b'));
  }
}

TEST(Terminal, KeysComeFromTheTerminalWhileStandardInputIsAFile) {
  struct Case {
    const char* key;
    int status;
    const char* after_question;  // on the screen, up to the end
  };
  const Case cases[] = {
      {"y", 0, "y\r\r\nthe caller's data\r\n"},
      {"Y", 0, "y\r\r\nthe caller's data\r\n"},
      {"\r", 0, "y\r\r\nthe caller's data\r\n"},
      {"n", 1, "n\r\r\nAction posponed\r\n"},
      {" ", 1, " \r\r\nAction posponed\r\n"},
      {"\x1b", 1, "\r\r\nAction posponed\r\n"},
      {"\x1b[A", 1, "\r\r\nAction posponed\r\n"},    // an arrow
      {"\x1b[15~", 1, "\r\r\nAction posponed\r\n"},  // F5
      {"\xc3\xa9", 1, "\r\r\nAction posponed\r\n"},  // a character outside ASCII
      {"\x03", 128 + SIGINT, ""},                    // Ctrl-C interrupts
  };
  for (const Case& c : cases) {
    TempDir home;
    write_whole(home.file("input"), "the caller's data\n");
    TerminalRun run(home.path(), {"/s/p", "@day", "cat"}, {}, false,
                    input_from(home.file("input")));
    ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
    run.type(c.key);
    EXPECT_EQ(c.status, run.wait()) << c.key << "\n" << run.screen;
    EXPECT_TRUE(run.settings_restored()) << c.key;
    const size_t question = run.screen.find(kQuestion);
    ASSERT_NE(std::string::npos, question);
    EXPECT_EQ(c.after_question, run.screen.substr(question + std::string(kQuestion).size()))
        << c.key;
  }
}

TEST(Terminal, AKeyOfSeveralBytesLeavesNothingForTheShell) {
  for (const char* key : {"\x1b[A", "\x1b[1;5C", "\x1bOP", "\xc3\xa9", "\xe2\x82\xac"}) {
    TempDir home;
    TerminalRun run(home.path(), {"/s/p", "@day", "echo", "ACTION-RAN"}, {}, false, {}, true);
    ASSERT_TRUE(run.wait_for(kQuestion));
    run.type(key);
    EXPECT_EQ(1, run.wait()) << run.screen;
    EXPECT_NE(std::string::npos, run.screen.find("LEFT<>")) << key << run.screen;
  }
}

TEST(Terminal, TheControllingTerminalGetsItsSettingsBackOnEveryWayOut) {
  // Standard input is a file: the keys, and the settings changed for them, are those of the
  // terminal the run was started from.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir home;
    write_whole(home.file("input"), "the caller's data\n");
    TerminalRun run(home.path(), {"/s/p", "@day", "cat"}, {}, false,
                    input_from(home.file("input")));
    ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
    // While it asks, the terminal gives keys one at a time, without echo.
    EXPECT_FALSE(run.settings_restored()) << signal_number;
    ::kill(run.pid(), signal_number);
    EXPECT_EQ(128 + signal_number, run.wait()) << signal_number;
    EXPECT_TRUE(run.settings_restored()) << signal_number;
  }
  TempDir home;
  write_whole(home.file("input"), "the caller's data\n");
  TerminalRun run(home.path(), {"/s/p", "@day", "cat"}, {}, false, input_from(home.file("input")));
  ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
  run.type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(run.stopped_within(20000));
  EXPECT_TRUE(run.settings_restored());
  ::kill(run.pid(), SIGCONT);
  ASSERT_TRUE(run.wait_for_keys_without_echo()) << run.screen;
  run.type("y");
  EXPECT_EQ(0, run.wait()) << run.screen;
  EXPECT_TRUE(run.screen.ends_with(std::string(kQuestion) + "y\r\r\nthe caller's data\r\n"))
      << run.screen;
  EXPECT_TRUE(run.settings_restored());
}

TEST(Terminal, TwoPromptsOnOneTerminalLeaveItAsItWas) {
  // As "xargs -P" runs them: the second starts while the first has the terminal giving
  // keys one at a time, and ends after it.
  TempDir home;
  const std::string input = home.file("input");
  write_whole(input, "");
  TerminalRun run(home.path(), {}, {}, false,
                  shell_script("\"$Q\" /s/p/t2 @day <'" + input +
                               "' & sleep 0.5; \"$Q\" /s/p/t4 @week <'" + input + "'; wait"));
  EXPECT_EQ(0, run.wait()) << run.screen;
  EXPECT_EQ(2u, occurrences(run.screen, "timed out")) << run.screen;
  EXPECT_TRUE(run.settings_restored());
}

TEST(Terminal, WithStandardOutputInAFileThePromptStaysOnTheTerminal) {
  for (const char* options : {"/s/p", "/p"}) {
    TempDir home;
    TerminalRun run(home.path(), {options, "@day", "echo", "ACTION-RAN"}, {}, false,
                    output_to(home.file("out")));
    ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
    run.type("y");
    EXPECT_EQ(0, run.wait()) << run.screen;
    EXPECT_TRUE(run.screen.ends_with(std::string(kQuestion) + "y\r\r\n")) << run.screen;
    const std::string out = read_whole(home.file("out"));
    EXPECT_TRUE(out.ends_with("ACTION-RAN\n")) << out;
    if (std::string(options) == "/s/p") {
      EXPECT_EQ("ACTION-RAN\n", out);
    }
    // Neither the echo nor a line end of the prompt's.
    EXPECT_EQ(std::string::npos, out.find('\r')) << out;
    EXPECT_EQ(std::string::npos, out.find("y\n")) << out;
  }
}

TEST(Terminal, WithStandardErrorInAFileTheQuestionIsWrittenOnceAndEndsItsLine) {
  TempDir home;
  const std::string err = home.file("err");
  TerminalRun run(home.path(), {"/s/p/t5", "@day", "echo", "ACTION-RAN"}, {}, false,
                  errors_to(err));
  for (int i = 0; i < 1000 && read_whole(err).find(kQuestion) == std::string::npos; ++i) {
    ::usleep(10000);
  }
  ASSERT_NE(std::string::npos, read_whole(err).find(kQuestion));
  ::usleep(1500000);  // past a second of the countdown
  run.type("n");
  EXPECT_EQ(1, run.wait()) << run.screen;
  // The echo and the line end where the person looks; the file keeps whole lines.
  EXPECT_EQ("n\r\r\n", run.screen);
  EXPECT_EQ(std::string("Time interval since last run expired - action is:\n"
                        "     echo ACTION-RAN \n< 5> ") +
                kQuestion + "\nAction posponed\n",
            read_whole(err));
}

TEST(Terminal, BackFromAStopLongerThanTheCountdownThePersonIsAskedAgain) {
  TempDir home;
  TerminalRun run(home.path(), {"/s/p/t2", "@day", "echo", "ACTION-RAN"});
  ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
  run.type("\x1a");  // Ctrl-Z
  ASSERT_TRUE(run.stopped_within(5000));
  ::sleep(3);
  run.screen.clear();
  ::kill(run.pid(), SIGCONT);
  ASSERT_TRUE(run.wait_for(std::string("\r< 2> ") + kQuestion)) << run.screen;
  run.type("n");
  EXPECT_EQ(1, run.wait()) << run.screen;
  EXPECT_EQ(std::string::npos, run.screen.find("timed out")) << run.screen;
  EXPECT_EQ(std::string::npos, run.screen.find("\nACTION-RAN"));
}

TEST(Terminal, AnInterruptDuringTheActionReachesTheCallingScript) {
  struct Case {
    const char* keys;
    int status;           // of the script
    const char* goes_on;  // what the script shows after quorvin, or nullptr
    const char* result;   // in the record
  };
  const Case cases[] = {
      // Bash stops a script whose command was ended by Ctrl-C, and ends by it itself.
      {"\x03", 128 + SIGINT, nullptr, " signal=INT "},
      // Ctrl-backslash: bash goes on, but sees quorvin ended by SIGQUIT.
      {"\x1c", 0, "SCRIPT-GOES-ON 131", " signal=QUIT "},
  };
  for (const Case& c : cases) {
    TempDir home;
    const std::string name = home.file("j.qvn");
    TerminalRun run(
        home.path(), {}, {}, false,
        bash_script(home.path(), "/s /i" + name + " @day 'echo ACTION-STARTED; sleep 10'"));
    ASSERT_TRUE(run.wait_for("ACTION-STARTED\r\n")) << run.screen;
    run.type(c.keys);
    EXPECT_EQ(c.status, run.wait()) << run.screen;
    if (c.goes_on == nullptr) {
      EXPECT_EQ(std::string::npos, run.screen.find("SCRIPT-GOES-ON")) << run.screen;
    } else {
      EXPECT_NE(std::string::npos, run.screen.find(c.goes_on)) << run.screen;
    }
    // The run was recorded first, with how its action ended.
    EXPECT_NE(std::string::npos, read_whole(name).find(c.result)) << read_whole(name);
  }
}

// A bash script that calls quorvin as "$Q", with no terminal anywhere: as over "ssh -T",
// from cron, or in a pipeline.
BinaryResult in_script(const TempDir& home, const std::string& script) {
  BinaryCall call;
  call.binary = "/bin/bash";
  call.args = {"-c", script};
  call.env = {"HOME=" + home.path(), "TZ=UTC0", std::string("Q=") + binary_path()};
  return run_binary(call);
}

// With nobody to answer, the question is shown once and the action goes ahead at once.
constexpr const char* kNobodyThere =
    "Do you want to proceed? (y)  - no terminal to answer - action proceeding\n";

TEST(Terminal, WithoutATerminalNobodyIsAskedAndNoCountdownIsWaitedOut) {
  TempDir home;
  BinaryCall call;
  call.args = {"/s/p", "@day", "echo", "ACTION-RAN"};  // the default thirty seconds
  call.env = {"HOME=" + home.path(), "TZ=UTC0"};
  call.timeout_seconds = 10;  // a countdown waited out is killed, and fails
  const BinaryResult r = run_binary(call);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("ACTION-RAN\n", r.out);
  EXPECT_EQ(std::string("Time interval since last run expired - action is:\n"
                        "     echo ACTION-RAN \n") +
                kNobodyThere,
            r.err);
  EXPECT_EQ(std::string::npos, r.err.find('\r'));
}

TEST(Terminal, WithoutATerminalTheCallersInputIsNeverRead) {
  TempDir data;
  std::string bytes;
  for (int round = 0; round < 4; ++round) {
    for (int byte = 0; byte < 256; ++byte) bytes += static_cast<char>(byte);
  }
  write_whole(data.file("data"), bytes);
  struct Case {
    std::string script, out;
  };
  const Case cases[] = {
      // A shell that reads its own script from a pipe, with quorvin in it.
      {"printf '%s\\n' '\"$Q\" /s/p/t1 @day' 'echo hello-one' 'echo hello-two' | bash",
       "hello-one\nhello-two\n"},
      // A binary stream through the calling shell.
      {"cat data | { \"$Q\" /s/p/t1 @day; cat > copy; }", ""},
      // An answer on a pipe is the action's input, not a key.
      {"echo y | \"$Q\" /s/p/t1 @day cat", "y\n"},
  };
  for (const Case& c : cases) {
    TempDir home;
    const BinaryResult r = in_script(home, "cd '" + data.path() + "' && " + c.script);
    EXPECT_EQ(0, r.status) << c.script << "\n" << r.err;
    EXPECT_EQ(c.out, r.out) << c.script;
    EXPECT_TRUE(r.err.ends_with(kNobodyThere)) << c.script << "\n" << r.err;
  }
  EXPECT_TRUE(read_whole(data.file("copy")) == bytes);
}

TEST(Terminal, WithoutATerminalNoByteOfThePromptReachesStandardOutput) {
  struct Case {
    const char* script;
    bool silent;
  };
  const Case cases[] = {
      {"\"$Q\" /s/p/t1 @day echo ACTION-RAN", true},        // to a file
      {"\"$Q\" /p/t1 @day echo ACTION-RAN", false},         //
      {"\"$Q\" /s/p/t1 @day echo ACTION-RAN | cat", true},  // to a pipe
      {"\"$Q\" /p/t1 @day echo ACTION-RAN | cat", false},   //
  };
  for (const Case& c : cases) {
    TempDir home;
    const BinaryResult r = in_script(home, c.script);
    EXPECT_EQ(0, r.status) << c.script;
    if (c.silent) {
      EXPECT_EQ("ACTION-RAN\n", r.out) << c.script;
    } else {
      EXPECT_TRUE(r.out.starts_with("Quorvin v1.1: It is now ")) << r.out;
      EXPECT_TRUE(r.out.ends_with("\nACTION-RAN\n")) << r.out;
      EXPECT_EQ(std::string::npos, r.out.find('\r')) << r.out;
      EXPECT_EQ(std::string::npos, r.out.find("timed out")) << r.out;
    }
    // The question, written once, and its closing, all on standard error.
    EXPECT_TRUE(r.err.ends_with(std::string("Time interval since last run expired - action is:\n"
                                            "     echo ACTION-RAN \n") +
                                kNobodyThere))
        << c.script << "\n"
        << r.err;
  }
}

}  // namespace
}  // namespace quorvin
