// quorvin.exe: the command line arrives as one text and goes to the run as UTF-8, split into
// its words here, so that the action can be taken from it exactly as typed.
#include <span>
#include <string>
#include <vector>

#include "cli/typed_line.h"
#include "platform/system.h"
#include "run/run.h"

int wmain(int, wchar_t**) {
  const std::string line = quorvin::typed_command_line();
  const quorvin::TypedLine typed = quorvin::split_typed_line(line);
  std::vector<const char*> pointers;
  for (std::size_t i = 1; i < typed.words.size(); ++i) pointers.push_back(typed.words[i].c_str());
  return quorvin::run_quorvin(quorvin::host_system(), pointers, std::span(typed.rest).subspan(1));
}
