#include "agent/startup_values.h"

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace {

using agent_main::parse_dev_url;

const char* const SETTINGS[] = {"ORVANTIS_API_URL", "ORVANTIS_AGENT_TOKEN", "AGENT_NAME",
                                "AGENT_HTTP_PORT", "HEARTBEAT_INTERVAL"};

class StartupValuesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* s : SETTINGS) platform::unset_env(s);
    }
    void TearDown() override { SetUp(); }
};

TEST_F(StartupValuesTest, DevUrlInBothFormsEmptyCountsAsAbsent) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(parse_dev_url({}), std::nullopt);
    EXPECT_EQ(parse_dev_url(Args{"--dev-url", "http://a"}), "http://a");
    EXPECT_EQ(parse_dev_url(Args{"--dev-url=http://b"}), "http://b");
    EXPECT_EQ(parse_dev_url(Args{"--dev-url="}), std::nullopt);
    EXPECT_EQ(parse_dev_url(Args{"--dev-url", ""}), std::nullopt);
    EXPECT_EQ(parse_dev_url(Args{"--otra", "x", "--dev-url=http://c", "extra"}), "http://c");
    EXPECT_THROW(parse_dev_url(Args{"--dev-url"}), agent_main::ConfigError);
}

TEST_F(StartupValuesTest, DefaultsAndTheTwoApiUrls) {
    auto v = agent_main::read_startup_values(std::nullopt, "/base");
    EXPECT_EQ(v.API_URL, agent_main::PRODUCTION_API_URL);
    EXPECT_EQ(v.AGENT_TOKEN, "");
    EXPECT_EQ(v.AGENT_NAME, "Agente");
    EXPECT_EQ(v.AGENT_HTTP_PORT, 7171);
    EXPECT_EQ(v.HEARTBEAT_INTERVAL, 60);

    platform::set_env("ORVANTIS_API_URL", "http://from-env/api/v1");
    platform::set_env("AGENT_NAME", "");
    v = agent_main::read_startup_values(std::string("http://dev/api/v1"), "/base");
    EXPECT_EQ(v.API_URL, "http://dev/api/v1");
    EXPECT_EQ(v.AGENT_NAME, "");  // present but empty is not the default
    v = agent_main::read_startup_values(std::nullopt, "/base");
    EXPECT_EQ(v.API_URL, "http://from-env/api/v1");
}

TEST_F(StartupValuesTest, NumbersMustBeWholeDecimals) {
    for (const char* bad : {"abc", "60s", "-5", "1.5", "", "0", "99999999999"}) {
        platform::set_env("HEARTBEAT_INTERVAL", bad);
        try {
            agent_main::read_startup_values(std::nullopt, "/b");
            ADD_FAILURE() << bad;
        } catch (const agent_main::ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find("HEARTBEAT_INTERVAL debe ser un número entero"),
                      std::string::npos);
        }
    }
    platform::set_env("HEARTBEAT_INTERVAL", "30");
    for (const char* bad : {"70000", "port", "0"}) {
        platform::set_env("AGENT_HTTP_PORT", bad);
        EXPECT_THROW(agent_main::read_startup_values(std::nullopt, "/b"), agent_main::ConfigError);
    }
}

TEST_F(StartupValuesTest, ReloadReadsAllButTheHeartbeatInterval) {
    auto v = agent_main::read_startup_values(std::string("http://dev"), "/b");
    platform::set_env("ORVANTIS_AGENT_TOKEN", "new");
    platform::set_env("AGENT_NAME", "Caja");
    platform::set_env("AGENT_HTTP_PORT", "8000");
    platform::set_env("HEARTBEAT_INTERVAL", "5");
    agent_main::_reload_globals(v);
    EXPECT_EQ(v.API_URL, "http://dev");  // no ORVANTIS_API_URL: the current one stays
    EXPECT_EQ(v.AGENT_TOKEN, "new");
    EXPECT_EQ(v.AGENT_NAME, "Caja");
    EXPECT_EQ(v.AGENT_HTTP_PORT, 8000);
    EXPECT_EQ(v.HEARTBEAT_INTERVAL, 60);
    platform::set_env("ORVANTIS_API_URL", "http://written-by-setup");
    agent_main::_reload_globals(v);
    EXPECT_EQ(v.API_URL, "http://written-by-setup");
}

}  // namespace
