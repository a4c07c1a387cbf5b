// A fake cloud on an ephemeral port per test, with two registered agents.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_server.h"
#include "http_client.h"

namespace devcloud_test {

using json = nlohmann::json;

inline const std::string TOKEN = "tok-caja";
inline const std::string OTHER_TOKEN = "tok-almacen";
inline const std::string JSON_HEADER = "Content-Type: application/json";

class CloudTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cloud.add_agent(TOKEN, "Caja");
        cloud.add_agent(OTHER_TOKEN, "Almacén");
        cloud.start();
    }
    void TearDown() override { cloud.stop(); }

    // `path` below the server's root, e.g. "/api/v1/agents/x/jobs".
    Reply call(const std::string& method, const std::string& path,
               std::optional<std::string> body = std::nullopt,
               std::vector<std::string> headers = {JSON_HEADER}) {
        return http(method, cloud.base_url() + path, std::move(body), headers);
    }

    Reply report(int64_t id, const std::string& outcome, const std::string& token,
                 const std::string& body = "{}") {
        return call("POST", "/api/v1/printjobs/" + std::to_string(id) + "/" + outcome, body,
                    {JSON_HEADER, "X-Agent-Token: " + token});
    }

    // The pending jobs that the agent would get.
    json jobs_of(const std::string& token) {
        return json::parse(call("GET", "/api/v1/agents/" + token + "/jobs").body)["jobs"];
    }

    static json body_of(const Reply& reply) { return json::parse(reply.body, nullptr, false); }

    devcloud::CloudServer cloud;
};

}  // namespace devcloud_test
