// quorvin, or a shell that calls it, on the slave side of a new pseudo-terminal, with the
// test as the user at the keys.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/binary.h"
#include "tests/temp_dir.h"

namespace quorvin {

inline bool same_settings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::equal(a.c_cc, a.c_cc + NCCS, b.c_cc);
}

// Files in place of the terminal on standard input, output or error; empty for the
// terminal. With a script, /bin/sh runs it in place of quorvin, with $Q naming quorvin.
struct Redirects {
  std::string input = "", output = "", error = "";
  std::string script = "";
};
inline Redirects input_from(const std::string& path) { return {.input = path}; }
inline Redirects output_to(const std::string& path) { return {.output = path}; }
inline Redirects errors_to(const std::string& path) { return {.error = path}; }
inline Redirects shell_script(const std::string& script) { return {.script = script}; }

// A bash script on the terminal that calls quorvin as "$Q" with `call`, then shows its
// status if it goes on. `home` is where the script is kept.
inline Redirects bash_script(const std::string& home, const std::string& call) {
  write_whole(home + "/script", "\"$Q\" " + call + "\necho \"SCRIPT-GOES-ON $?\"\n");
  return shell_script("exec bash '" + home + "/script'");
}

// An interactive bash with job control on the terminal, as a user's login shell is. It
// reads whole lines as the terminal gives them, without line editing of its own, so that
// the terminal keeps the settings it was given.
inline Redirects job_control_shell() {
  return shell_script("exec bash --norc --noprofile --noediting -i");
}

inline constexpr const char* kQuestion = "Do you want to proceed? (y) ";

// How many times `part` is in `text`.
inline size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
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
      end_everything();
      wait();
    }
    if (master_ >= 0) ::close(master_);
    if (report_ >= 0) ::close(report_);
  }

  // Reads the screen until `text` has appeared (true) or 10 seconds passed.
  bool wait_for(const std::string& text) {
    return wait_until([&] { return screen.find(text) != std::string::npos; });
  }
  // Reads the screen until `done` holds (true), the terminal is closed, or 10 seconds
  // passed.
  template <typename Condition>
  bool wait_until(Condition done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (closed_ || std::chrono::steady_clock::now() > give_up) return false;
      read_some(50);
    }
    return true;
  }
  void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }
  // The status of the small shell once it has ended; -1 when it is still going after
  // `seconds`, and then it and the job are killed.
  int wait(int seconds = 30) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child_, &status, WNOHANG)) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        end_everything();
        ::waitpid(child_, &status, 0);
        done = -1;
        break;
      }
      read_some(50);
    }
    ended_ = true;
    // What was written last may still be on its way to this side.
    while (read_some(50)) {
    }
    if (done != child_) return -1;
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
  // Whether the terminal echoes what is typed.
  bool echoes() const {
    termios now;
    return ::tcgetattr(master_, &now) == 0 && (now.c_lflag & ECHO) != 0;
  }
  // Reads the screen until the terminal gives keys without echo again, as a prompt sets it
  // (true), or 10 seconds passed: a key typed after that is the prompt's, whatever of its
  // output the screen has shown so far.
  bool wait_for_keys_without_echo() {
    return wait_until([this] { return !settings_restored(); });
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

  // The job's whole process group (quorvin, or the shell that runs it, and the action),
  // and the small shell.
  void end_everything() {
    if (job_ > 0) ::kill(-job_, SIGKILL);
    ::kill(child_, SIGKILL);
  }

  // False when the terminal is closed or nothing came within `ms`.
  bool read_some(int ms) {
    pollfd p = {master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buffer[512];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    screen.append(buffer, static_cast<size_t>(got));
    return true;
  }

  termios initial_ = {};
  int master_ = -1;
  int report_ = -1;
  pid_t child_ = -1;  // the small shell
  pid_t job_ = -1;    // quorvin
  bool ended_ = false;
  bool closed_ = false;  // every process on the terminal has let it go
};

}  // namespace quorvin
