#pragma once
#include <exception>
#include <string>

namespace testsupport {

// The message of what `call` throws; "" when it returns.
template <typename F>
std::string error_of(F&& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace testsupport
