// Prints each of its arguments on a line of its own: what a command started by the command
// processor was given.
#include <cstdio>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::printf("%s\n", argv[i]);
  return 0;
}
