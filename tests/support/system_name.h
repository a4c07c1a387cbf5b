#pragma once
// The system name the routes see, for tests that change it more than once.
#include <optional>
#include <string>
#include <utility>

#include "platform/system.h"

namespace testsupport {

// Each set() replaces the name the one before gave; the real name comes back when this goes.
class SystemNameForTest {
  public:
    void set(std::string name) {
        scoped_.reset();  // the name before this one's first goes back in place
        scoped_.emplace(std::move(name));
    }

  private:
    std::optional<platform::ScopedSystemNameForTesting> scoped_;
};

}  // namespace testsupport
