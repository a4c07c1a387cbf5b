// The Wine test program. Started with "--child ..." it is instead the child program of the
// process tests, so that they depend on no Windows tool whose behaviour Wine may not match:
//   --child echo CODE    copies standard input to standard output, writes "err" to standard
//                        error and exits with CODE
//   --child args         writes each argument after "args" on a line of its own (UTF-8)
//   --child touch PATH [ARG...]  writes the ARGs, a line each, into the new file PATH
//   --child sleep MS     sleeps, then exits 0
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "wine/wine_support.h"

namespace {

int child(int argc, wchar_t** argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    const std::wstring mode = argc > 2 ? argv[2] : L"";
    if (mode == L"echo") {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
        std::fputs("err", stderr);
        return argc > 3 ? _wtoi(argv[3]) : 0;
    }
    if (mode == L"args") {
        for (int i = 3; i < argc; ++i) std::printf("%s\n", wine_test::utf8(argv[i]).c_str());
        return 0;
    }
    if (mode == L"touch" && argc > 3) {
        std::string text;
        for (int i = 4; i < argc; ++i) text += wine_test::utf8(argv[i]) + "\n";
        // Written whole under another name first, so that a reader never sees half of it.
        const std::wstring part = std::wstring(argv[3]) + L".part";
        HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return 1;
        DWORD written = 0;
        WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        CloseHandle(h);
        return MoveFileExW(part.c_str(), argv[3], MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
    }
    if (mode == L"sleep" && argc > 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(_wtoi(argv[3])));
        return 0;
    }
    return 100;
}

}  // namespace

int main(int argc, char** argv) {
    int wargc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    if (wargv && wargc > 1 && std::wstring(wargv[1]) == L"--child") return child(wargc, wargv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
