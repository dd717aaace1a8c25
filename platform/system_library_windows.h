// Windows' own DLLs beyond kernel32, loaded by the call that needs them. They cost more to
// load than a whole run that does not need them, so each is loaded only when first needed,
// and then stays.
#pragma once

#include <windows.h>

namespace quorvin {

// The system's own DLL of that name, from the system directory only, so that a DLL of the
// same name beside the program or in the current directory is never loaded; null when it
// cannot be loaded.
HMODULE system_library(const wchar_t* name);

// A function of a DLL from system_library, or null.
template <typename Function>
void find_function(HMODULE library, const char* name, Function*& function) {
  function =
      library == nullptr
          ? nullptr
          : reinterpret_cast<Function*>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

}  // namespace quorvin
