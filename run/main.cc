// quorvin: runs a command at most once per interval.
#include "platform/platform_posix.h"
#include "run/run.h"

int main(int argc, char** argv) {
  quorvin::PosixPlatform os;
  return quorvin::run_quorvin(
      os, std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0));
}
