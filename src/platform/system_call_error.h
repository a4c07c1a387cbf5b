#pragma once
#include <stdexcept>
#include <string>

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

}  // namespace platform
