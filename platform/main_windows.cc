// quorvin.exe: the arguments arrive as UTF-16 and go to the run as UTF-8.
#include <string>
#include <vector>

#include "platform/platform_windows.h"
#include "run/run.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(quorvin::utf8_of(argv[i]));
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  return quorvin::run_quorvin(quorvin::host_platform(), pointers);
}
