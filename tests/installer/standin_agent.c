/* A stand-in for the packaged agent in the installer tests: it appends one line with its
   version to logs\agent.log beside itself and runs until it is ended, so that a test sees
   which version the installer started and whether it is still running. */
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#ifndef STANDIN_VERSION
#define STANDIN_VERSION "0"
#endif

int wmain(void) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 2;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return 2;
    wcscpy(slash + 1, L"logs");
    CreateDirectoryW(path, NULL);
    wcscat(path, L"\\agent.log");
    FILE* log = _wfopen(path, L"a");
    if (!log) return 2;
    fprintf(log, "standin v%s pid %lu\n", STANDIN_VERSION, (unsigned long)GetCurrentProcessId());
    fclose(log);
    for (;;) Sleep(1000);
}
