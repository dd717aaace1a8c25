// Linked into the tests and preloaded into the binary under test: names under .example
// (a domain kept for examples, never given to a machine) stand for hosts whose name
// server never answers, and two stand for what a name server can answer quickly.
//   unknown.example         no such name
//   loopback-twice.example  ::1, 127.0.0.2 and 127.0.0.1, of which only the last serves
//   slow.example            127.0.0.1, after 800 ms
//   any other               no answer for far longer than a run gives the cluster
// Every other name is looked up as usual.
#include <dlfcn.h>
#include <netdb.h>
#include <string.h>
#include <time.h>

namespace {

bool ends_with(const char* text, const char* end) {
  const size_t length = strlen(text), end_length = strlen(end);
  return length >= end_length && strcmp(text + length - end_length, end) == 0;
}

using LookUp = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

LookUp real_look_up() {
  static const LookUp real = reinterpret_cast<LookUp>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

// The numeric addresses in `numbers`, in that order, as one list.
int numeric_list(const char* const* numbers, const char* service, const struct addrinfo* hints,
                 struct addrinfo** list) {
  struct addrinfo numeric = {};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  numeric.ai_family = AF_UNSPEC;
  struct addrinfo** tail = list;
  *list = nullptr;
  for (; *numbers != nullptr; ++numbers) {
    const int result = real_look_up()(*numbers, service, &numeric, tail);
    if (result != 0) {
      if (*list != nullptr) freeaddrinfo(*list);
      return result;
    }
    while (*tail != nullptr) tail = &(*tail)->ai_next;  // freeaddrinfo frees node by node
  }
  return 0;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** list) {
  if (node == nullptr || !ends_with(node, ".example")) {
    return real_look_up()(node, service, hints, list);
  }
  if (strcmp(node, "unknown.example") == 0) return EAI_NONAME;
  if (strcmp(node, "slow.example") == 0) {
    struct timespec left = {0, 800 * 1000 * 1000};
    while (nanosleep(&left, &left) != 0) {
    }
    static const char* const kNumbers[] = {"127.0.0.1", nullptr};
    return numeric_list(kNumbers, service, hints, list);
  }
  if (strcmp(node, "loopback-twice.example") == 0) {
    static const char* const kNumbers[] = {"::1", "127.0.0.2", "127.0.0.1", nullptr};
    return numeric_list(kNumbers, service, hints, list);
  }
  // Twice the ten seconds a run gives the cluster, then the answer of a name server that
  // never came: as good as never, and a fault that lets the run wait for it is seen as
  // a run that takes too long, not as a test that hangs.
  struct timespec left = {20, 0};
  while (nanosleep(&left, &left) != 0) {
  }
  return EAI_AGAIN;
}
