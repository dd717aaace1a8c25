// What the run finds around it: variables, the directory for control files, who and where
// it runs, the system log, and the facts of this system.
//
// Abstract so it can be faked in tests; each system's environment_*.cc has the real one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvin {

// Why the directory for control files cannot be used.
struct StateDirectory {
  enum Problem { kNone, kNoHome, kCannotCreate, kForeignOwner, kOpenToOthers };
  Problem problem = kNone;
  std::string path;    // with a trailing slash; for a problem, the directory concerned
  std::string reason;  // kCannotCreate: the system's reason
};

class Environment {
 public:
  // The value of the environment variable `name`; false when it is not set.
  virtual bool environment_variable(const char* name, std::string& value) = 0;

  // The per-user directory for control files, with a trailing slash. It is created when
  // missing (mode 0700; missing parents 0755), whatever the umask, and it must belong to
  // the user and be closed to group and others; `problem` says why it cannot be used.
  virtual StateDirectory state_directory() = 0;
  // The same directory and the same checks, but nothing is made: a directory that is
  // missing is no problem (it holds no files yet).
  virtual StateDirectory existing_state_directory() = 0;

  // This host's name (empty when it has none).
  virtual std::string host_name() = 0;
  // Bits no other run can guess or repeat, for telling runs apart.
  virtual std::uint64_t random_bits() = 0;

  // One message to the system log, where there is one: nothing, and no error, without.
  virtual void log_message(std::string_view text) = 0;

  // Whether a command line may name its action by an absolute path that begins with "/",
  // the character that also begins an option argument: true where paths look like that.
  virtual bool absolute_paths_are_actions() const = 0;
  // Whether two command lines that differ only in the case of A to Z are one command:
  // true where the command processor and the file names ignore case.
  virtual bool commands_ignore_case() const = 0;

  // What the help tells about this system.
  struct HelpFacts {
    const char* first_time_example;  // a first time as it is typed here
    const char* command_processor;   // what runs the action
    const char* control_files;       // where the control files live
    const char* manual;              // where the whole story is told
  };
  virtual HelpFacts help_facts() const = 0;

 protected:
  // Never owned through the seam: each system's objects live as long as the process.
  ~Environment() = default;
};

}  // namespace quorvin
