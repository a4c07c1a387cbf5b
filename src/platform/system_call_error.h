#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// A failed operating-system call. what() names the call, the system's error code and its
// message, e.g. "StartPagePrinter falló (error Windows 5): Acceso denegado".
class SystemCallError : public std::runtime_error {
  public:
    SystemCallError(std::string call, unsigned long code, const std::string& text)
        : std::runtime_error(text), call_(std::move(call)), code_(code) {}
    const std::string& call() const { return call_; }
    unsigned long code() const { return code_; }

  private:
    std::string call_;
    unsigned long code_;
};

// The text of a failed call: "{call} falló (error Windows {code}): {message}", where `message`
// is the system's text for `code`. The one place it is worded, for the real calls and the fakes.
inline std::string failed_call_text(std::string_view call, unsigned long code,
                                    std::string_view message) {
    std::string text(call);
    text += " falló (error Windows ";
    text += std::to_string(code);
    text += "): ";
    text += message;
    return text;
}

}  // namespace platform
