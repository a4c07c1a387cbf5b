// Finds the message box the agent shows (a dialog titled "Orvantis Print Agent"), prints its
// text (UTF-8) and closes it with its OK button, as a user would.
//
//   box_probe.exe SECONDS
//
// Exit code 0, or 2 when no box appeared within SECONDS.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int MESSAGE_TEXT_ID = 0xFFFF;  // the static control that holds a message box's text

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring text_of(HWND w) {
    wchar_t buf[4096] = {};
    SendMessageW(w, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buf));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    HWND box = nullptr;
    while (!box && std::chrono::steady_clock::now() < until) {
        box = FindWindowW(L"#32770", L"Orvantis Print Agent");
        if (!box) std::this_thread::sleep_for(100ms);
    }
    if (!box) return 2;
    std::this_thread::sleep_for(200ms);  // the box fills its controls after it appears
    const std::string text = utf8(text_of(GetDlgItem(box, MESSAGE_TEXT_ID)));
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    return 0;
}
