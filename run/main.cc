// quorvin: runs a command at most once per interval.
#include "platform/system.h"
#include "run/run.h"

int main(int argc, char** argv) {
  return quorvin::run_quorvin(
      quorvin::host_system(),
      std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 0 ? argc - 1 : 0));
}
