// The confirmation prompt on a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "tests/binary.h"
#include "tests/temp_dir.h"

namespace quorvin {
namespace {

bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// Files in place of the terminal on standard input, output or error; empty for the
// terminal. With a script, /bin/sh runs it in place of quorvin, with $Q naming quorvin.
struct Redirects {
  std::string input, output, error;
  std::string script;
};
Redirects input_from(const std::string& path) {
  Redirects redirects;
  redirects.input = path;
  return redirects;
}
Redirects output_to(const std::string& path) {
  Redirects redirects;
  redirects.output = path;
  return redirects;
}
Redirects errors_to(const std::string& path) {
  Redirects redirects;
  redirects.error = path;
  return redirects;
}
Redirects shell_script(const std::string& script) {
  Redirects redirects;
  redirects.script = script;
  return redirects;
}

// quorvin on the slave side of a new pseudo-terminal; the test is the user at the keys.
class TerminalRun {
 public:
  // With `show_leftover`, the small shell shows what the run left unread in the terminal's
  // input once it has ended, as "LEFT<hex bytes>": what a real shell would read next.
  TerminalRun(const std::string& home, std::vector<std::string> args,
              std::vector<int> ignored_signals = {}, bool background = false,
              const Redirects& redirects = {}, bool show_leftover = false) {
    ::cfmakeraw(&initial_);
    initial_.c_iflag |= ICRNL;
    initial_.c_oflag |= OPOST | ONLCR;
    initial_.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    initial_.c_cc[VINTR] = 3;
    initial_.c_cc[VQUIT] = 0x1c;
    initial_.c_cc[VSUSP] = 0x1a;
    initial_.c_cc[VMIN] = 1;
    int gate[2], report[2];
    if (::pipe(gate) != 0 || ::pipe(report) != 0) return;
    child_ = ::forkpty(&master_, nullptr, &initial_, nullptr);
    if (child_ == 0) {
      // A small shell: quorvin runs as the terminal's foreground job, in a process group
      // of its own, so that Ctrl-Z stops it as it would under a real shell.
      ::close(report[0]);
      const pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        // Wait until the parent has read the terminal's settings as the run finds them.
        char byte;
        ::close(gate[1]);
        while (::read(gate[0], &byte, 1) < 0) {
        }
        for (int signal_number : {SIGINT, SIGQUIT, SIGPIPE, SIGHUP, SIGTERM, SIGTTOU}) {
          ::signal(signal_number, SIG_DFL);
        }
        for (int signal_number : ignored_signals) ::signal(signal_number, SIG_IGN);
        if (!redirects.input.empty() && !redirect(redirects.input, O_RDONLY, STDIN_FILENO)) {
          ::_exit(121);
        }
        if (!redirects.output.empty() &&
            !redirect(redirects.output, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO)) {
          ::_exit(121);
        }
        if (!redirects.error.empty() &&
            !redirect(redirects.error, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO)) {
          ::_exit(121);
        }
        std::string home_env = "HOME=" + home;
        char path_env[] = "PATH=/usr/bin:/bin";
        char zone_env[] = "TZ=UTC0";
        std::string quorvin_env = std::string("Q=") + binary_path();
        char* envp[] = {home_env.data(), path_env, zone_env, quorvin_env.data(), nullptr};
        std::vector<std::string> all = {binary_path()};
        all.insert(all.end(), args.begin(), args.end());
        if (!redirects.script.empty()) all = {"/bin/sh", "-c", redirects.script};
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execve(all[0].c_str(), argv.data(), envp);
        ::_exit(122);
      }
      ::close(gate[0]);
      ::close(gate[1]);
      ::setpgid(job, job);
      ::signal(SIGTTOU, SIG_IGN);
      if (!background) ::tcsetpgrp(STDIN_FILENO, job);
      (void)!::write(report[1], &job, sizeof job);
      for (;;) {
        int status = 0;
        if (::waitpid(job, &status, WUNTRACED) < 0) ::_exit(125);
        if (WIFSTOPPED(status)) {
          (void)!::write(report[1], "S", 1);
          continue;
        }
        if (show_leftover) show_unread_input();
        ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
      }
    }
    ::close(report[1]);
    report_ = report[0];
    if (::read(report_, &job_, sizeof job_) != sizeof job_) job_ = -1;
    ::tcgetattr(master_, &initial_);
    ::close(gate[0]);
    ::close(gate[1]);
  }
  ~TerminalRun() {
    if (child_ > 0 && !ended_) {
      if (job_ > 0) ::kill(job_, SIGKILL);
      ::kill(child_, SIGKILL);
      wait();
    }
    if (master_ >= 0) ::close(master_);
    if (report_ >= 0) ::close(report_);
  }

  // Reads the screen until `text` has appeared (true) or 10 seconds passed.
  bool wait_for(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (screen.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      if (!read_some(100)) return screen.find(text) != std::string::npos;
    }
    return true;
  }
  void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
  int wait() {
    while (read_some(50)) {
    }
    int status = 0;
    ::waitpid(child_, &status, 0);
    ended_ = true;
    while (read_some(0)) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid() const { return job_; }
  // True when the run has stopped (as by Ctrl-Z) within `ms`.
  bool stopped_within(int ms) {
    pollfd p = {report_, POLLIN, 0};
    char byte = 0;
    return ::poll(&p, 1, ms) > 0 && ::read(report_, &byte, 1) == 1 && byte == 'S';
  }
  bool settings_restored() const {
    termios now;
    return ::tcgetattr(master_, &now) == 0 && same_settings(now, initial_);
  }

  std::string screen;

 private:
  static bool redirect(const std::string& path, int flags, int to) {
    const int fd = ::open(path.c_str(), flags, 0600);
    return fd >= 0 && ::dup2(fd, to) == to && ::close(fd) == 0;
  }

  // In the small shell: takes the terminal back and writes what is left in its input.
  static void show_unread_input() {
    ::signal(SIGTTIN, SIG_IGN);
    ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    termios raw;
    ::tcgetattr(STDIN_FILENO, &raw);
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 3;  // tenths of a second
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    std::string shown = "LEFT<";
    unsigned char byte;
    while (::read(STDIN_FILENO, &byte, 1) == 1) {
      const char digits[] = "0123456789abcdef";
      shown += digits[byte >> 4];
      shown += digits[byte & 15];
    }
    shown += ">";
    (void)!::write(STDOUT_FILENO, shown.data(), shown.size());
  }

  // False when the terminal is closed or nothing came within `ms`.
  bool read_some(int ms) {
    pollfd p = {master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buffer[512];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    screen.append(buffer, static_cast<size_t>(got));
    return true;
  }

  termios initial_ = {};
  int master_ = -1;
  int report_ = -1;
  pid_t child_ = -1;  // the small shell
  pid_t job_ = -1;    // quorvin
  bool ended_ = false;
};

constexpr const char* kQuestion = "Do you want to proceed? (y) ";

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
  ASSERT_TRUE(run.stopped_within(5000));
  EXPECT_TRUE(run.settings_restored());
  EXPECT_EQ(0, run_beside(home.path(), {"/s", "@day", "echo", "ACTION-RAN"}).status);
  // Continued, it draws its line again and takes keys without echo once more.
  run.screen.clear();
  ::kill(run.pid(), SIGCONT);
  ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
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
  ASSERT_TRUE(run.stopped_within(5000));
  EXPECT_TRUE(run.settings_restored());
  run.screen.clear();
  ::kill(run.pid(), SIGCONT);
  ASSERT_TRUE(run.wait_for(kQuestion)) << run.screen;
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
  size_t timed_out = 0;
  for (size_t at = run.screen.find("timed out"); at != std::string::npos;
       at = run.screen.find("timed out", at + 1)) {
    ++timed_out;
  }
  EXPECT_EQ(2u, timed_out) << run.screen;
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

// A bash script on the terminal that calls quorvin as "$Q" with `call`, then shows its
// status if it goes on.
Redirects bash_script(const TempDir& home, const std::string& call) {
  write_whole(home.file("script"), "\"$Q\" " + call + "\necho \"SCRIPT-GOES-ON $?\"\n");
  return shell_script("exec bash '" + home.file("script") + "'");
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
    TerminalRun run(home.path(), {}, {}, false,
                    bash_script(home, "/s /i" + name + " @day 'echo ACTION-STARTED; sleep 10'"));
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
