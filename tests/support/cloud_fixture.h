#pragma once
// The fake cloud for tests that call the cloud from this process: started with one agent
// registered, and the settings of this process pointing at it.
#include <chrono>
#include <source_location>
#include <string>

#include "cloud_server.h"
#include "platform/environment.h"
#include "support/wait.h"

namespace testsupport {

inline void connect_to(devcloud::CloudServer& cloud, const std::string& token,
                       const std::string& name = "Agente") {
    cloud.start();
    cloud.add_agent(token, name);
    platform::set_env("ORVANTIS_API_URL", cloud.api_url());
    platform::set_env("ORVANTIS_AGENT_TOKEN", token);
}

inline void disconnect_from(devcloud::CloudServer& cloud) {
    cloud.stop();
    platform::unset_env("ORVANTIS_API_URL");
    platform::unset_env("ORVANTIS_AGENT_TOKEN");
}

// Waits until the fake cloud has had `n` requests of `method` on `path_regex`; a wait that
// names itself on stderr and scales like every other (see wait.h).
inline bool wait_for_requests(const devcloud::CloudServer& cloud, const std::string& method,
                              const std::string& path_regex, size_t n,
                              std::chrono::milliseconds timeout,
                              std::source_location where = std::source_location::current()) {
    return wait_until([&] { return cloud.count(method, path_regex) >= n; }, timeout,
                      std::to_string(n) + " " + method + " " + path_regex + " at the fake cloud",
                      where);
}

}  // namespace testsupport
