// The run as one job among others on a real pseudo-terminal: in the background of a shell
// with job control, under timeout and setsid, and signalled while its action runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <utility>

#include "tests/temp_dir.h"
#include "tests/terminal_run.h"

namespace quorvin {
namespace {

// Leaves the shell as a user does; it ends with the status of the last command it ran.
void exit_shell(TerminalRun& run) {
  run.type("exit\n");
  EXPECT_EQ(0, run.wait()) << run.screen;
}

TEST(ShellJobs, APromptInABackgroundJobGoesAheadAtOnceAndNeverStops) {
  TempDir home;
  TerminalRun run(home.path(), {}, {}, false, job_control_shell());
  const std::string log = home.file("bg.log");
  run.type("\"$Q\" /p /t3 /i" + home.file("bg.qvn") + " @min 'echo ran >> " + log +
           "' </dev/null >/dev/null 2>&1 &\n");
  EXPECT_TRUE(run.wait_until([&] { return read_whole(log) == "ran\n"; })) << run.screen;
  run.type("wait; jobs; echo LISTED-$((6*7))\n");
  ASSERT_TRUE(run.wait_for("LISTED-42")) << run.screen;
  EXPECT_EQ(std::string::npos, run.screen.find("Stopped")) << run.screen;
  EXPECT_TRUE(run.settings_restored());
  exit_shell(run);
}

TEST(ShellJobs, UnderTimeoutFromAScriptTheRunEndsWhenItsTimeIsUp) {
  // timeout runs quorvin in a process group of its own, in the background of the terminal:
  // no key can come, and the action it goes ahead with gets timeout's signal. Its fifteen
  // seconds are for the run to reach its action first on a machine under any load: five
  // were not always enough beside a full build and fuzzers on every core.
  TempDir home;
  const std::string name = home.file("t.qvn");
  TerminalRun run(
      home.path(), {}, {}, false,
      shell_script("timeout 15 \"$Q\" /p/t10 /i" + name + " @day sleep 60; echo TIMEOUT-ENDED-$?"));
  EXPECT_EQ(0, run.wait(45)) << run.screen;
  EXPECT_NE(std::string::npos, run.screen.find("no terminal to answer")) << run.screen;
  EXPECT_NE(std::string::npos, run.screen.find("TIMEOUT-ENDED-124")) << run.screen;
  EXPECT_NE(std::string::npos, read_whole(name).find(" signal=TERM ")) << read_whole(name);
  EXPECT_TRUE(run.settings_restored());
}

TEST(ShellJobs, UnderSetsidFromAnInteractiveShellTheShellKeepsItsKeysAndItsTerminal) {
  // Standard input is the terminal, but it is not the controlling terminal of the run's
  // new session: what is typed is the shell's.
  TempDir home;
  TerminalRun run(home.path(), {}, {}, false, job_control_shell());
  run.type("setsid \"$Q\" /p/t5 /i" + home.file("s.qvn") + " @day 'echo ACTION-$((40+2))'\n");
  ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
  EXPECT_TRUE(run.settings_restored()) << run.screen;
  run.type("echo SHELL-$((6*7))\n");
  EXPECT_TRUE(run.wait_for("SHELL-42")) << run.screen;
  EXPECT_TRUE(run.wait_for("ACTION-42")) << run.screen;
  EXPECT_EQ(std::string::npos, run.screen.find("Action posponed")) << run.screen;
  EXPECT_TRUE(run.settings_restored());
  exit_shell(run);
}

TEST(ShellJobs, APromptMovedToTheBackgroundGoesOnWithoutStoppingOrTouchingTheTerminal) {
  // Ctrl-Z at the prompt, then bg; the shell then gives its terminal settings of its own
  // (no echo). The run, back in the background, neither stops again nor puts back the
  // settings it found, whether its countdown runs out or a signal ends it.
  for (const bool terminated : {false, true}) {
    SCOPED_TRACE(terminated ? "terminated" : "timed out");
    TempDir home;
    TerminalRun run(home.path(), {}, {}, false, job_control_shell());
    run.type("\"$Q\" /s/p/t" + std::string(terminated ? "30" : "2") + " /i" + home.file("b.qvn") +
             " @day 'echo ACTION-$((40+2))'\n");
    ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
    run.type("\x1a");  // Ctrl-Z
    ASSERT_TRUE(run.wait_for("Stopped")) << run.screen;
    run.type("bg; stty -echo; echo SHELL-$((6*7))\n");
    ASSERT_TRUE(run.wait_for("SHELL-42")) << run.screen;
    if (terminated) run.type("kill %1\n");
    run.type("wait; echo WAITED-$((6*7))\n");
    ASSERT_TRUE(run.wait_for("WAITED-42")) << run.screen;
    EXPECT_EQ(1u, occurrences(run.screen, "Stopped")) << run.screen;
    EXPECT_EQ(!terminated, run.screen.find("ACTION-42") != std::string::npos) << run.screen;
    EXPECT_FALSE(run.echoes()) << run.screen;
    run.type("stty echo\n");
    exit_shell(run);
  }
}

TEST(ShellJobs, TerminateOrHangUpDuringTheActionReachesItAndTheScriptSeesTheRunEndByIt) {
  for (const auto& [signal_number, name] : {std::pair{SIGTERM, "TERM"}, std::pair{SIGHUP, "HUP"}}) {
    SCOPED_TRACE(name);
    TempDir home;
    const std::string record = home.file("j.qvn"), pid_file = home.file("pid");
    // The action tells quorvin's process id (its parent's), and which signal came.
    TerminalRun run(
        home.path(), {}, {}, false,
        bash_script(home.path(), "/s /i" + record +
                                     " @day 'trap \"echo ACTION-GOT-TERM; exit 7\" TERM; "
                                     "trap \"echo ACTION-GOT-HUP; exit 7\" HUP; echo $PPID > " +
                                     pid_file +
                                     "; echo ACTION-STARTED; i=0; while [ $i -lt 100 ]; do "
                                     "sleep 0.1; i=$((i+1)); done'"));
    ASSERT_TRUE(run.wait_for("ACTION-STARTED\r\n")) << run.screen;
    const int quorvin = std::stoi(read_whole(pid_file));
    ASSERT_EQ(0, ::kill(quorvin, signal_number));
    EXPECT_EQ(0, run.wait()) << run.screen;
    // The action got the signal before quorvin ended, by the same signal, for the script.
    const size_t got = run.screen.find(std::string("ACTION-GOT-") + name + "\r\n");
    const size_t goes_on = run.screen.find("SCRIPT-GOES-ON " + std::to_string(128 + signal_number));
    EXPECT_NE(std::string::npos, got) << run.screen;
    EXPECT_NE(std::string::npos, goes_on) << run.screen;
    EXPECT_LT(got, goes_on) << run.screen;
    EXPECT_NE(std::string::npos, read_whole(record).find(" status=7 ")) << read_whole(record);
  }
}

TEST(ShellJobs, TerminateDuringTheActionOfAJobReachesEveryProcessOfTheAction) {
  // A job of the shell leads its own process group: a subshell of the action is in it, and
  // gets the signal too, instead of running on after quorvin has ended.
  TempDir home;
  const std::string pid_file = home.file("pid");
  TerminalRun run(home.path(), {}, {}, false, job_control_shell());
  run.type("\"$Q\" /s /i" + home.file("j.qvn") + " @day 'echo $PPID > " + pid_file +
           "; (trap \"echo SUBSHELL-GOT-TERM; exit 7\" TERM; echo SUBSHELL-STARTED; i=0; "
           "while [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done)'\n");
  ASSERT_TRUE(run.wait_for("SUBSHELL-STARTED\r\n")) << run.screen;
  ASSERT_EQ(0, ::kill(std::stoi(read_whole(pid_file)), SIGTERM));
  EXPECT_TRUE(run.wait_for("SUBSHELL-GOT-TERM\r\n")) << run.screen;
  run.type("echo ENDED-$?-$((6*7))\n");
  EXPECT_TRUE(run.wait_for("ENDED-143-42")) << run.screen;
  exit_shell(run);
}

}  // namespace
}  // namespace quorvin
