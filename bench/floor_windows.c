/* The least that any not-due call must do on Windows, in plain C: read the clock, turn it
   into local time, read the control file and convert one time back. The benchmark runs it
   beside quorvin.exe to show how much of a call's cost is the job itself. */
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  SYSTEMTIME utc, local, back;
  GetSystemTime(&utc);
  if (!SystemTimeToTzSpecificLocalTime(NULL, &utc, &local)) return 2;
  HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, 0, NULL);
  if (file != INVALID_HANDLE_VALUE) {
    char buffer[8192];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) {
    }
    CloseHandle(file);
  }
  return TzSpecificLocalTimeToSystemTime(NULL, &local, &back) ? 1 : 2;
}
