// Preloaded into the binary under test: flock under the rules that QUORVIN_TEST_LOCKS names
// in its environment (as on NFS, or no lock at all), then the real call.
#include <dlfcn.h>

#include <string>

#include "tests/lock_rules.h"

namespace {

// Only the run's own locks follow the rules: the shim leaves the preloads its action
// inherits, so that an action's shell built for another word size (a 32-bit quorvin under
// a 64-bit /bin/sh) has nothing to say of it.
__attribute__((constructor)) void leave_the_action_out() {
  Dl_info self;
  const char* preload = ::getenv("LD_PRELOAD");
  if (preload == nullptr || ::dladdr(reinterpret_cast<void*>(&leave_the_action_out), &self) == 0 ||
      self.dli_fname == nullptr) {
    return;
  }
  const std::string own = self.dli_fname, all = preload;
  std::string kept;
  for (std::size_t at = 0; at <= all.size();) {
    std::size_t end = all.find_first_of(": ", at);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(at, end - at);
    if (!entry.empty() && entry != own) kept += (kept.empty() ? "" : ":") + entry;
    at = end + 1;
  }
  if (kept.empty()) {
    ::unsetenv("LD_PRELOAD");
  } else {
    ::setenv("LD_PRELOAD", kept.c_str(), 1);
  }
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  return quorvin::flock_under_rules(fd, operation, [](int handle, int how) {
    if (real != nullptr) return real(handle, how);
    errno = ENOSYS;
    return -1;
  });
}
