#pragma once
// The fake cloud for tests that call the cloud from this process: started with one agent
// registered, and the settings of this process pointing at it.
#include <string>

#include "cloud_server.h"
#include "platform/environment.h"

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

}  // namespace testsupport
