// What the agent's environment passes on to the programs it starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The agent's settings file puts its secrets into the environment, next to harmless values.
class ChildEnvironment : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::set_env("ORVANTIS_AGENT_TOKEN", "tok-0123456789");
        platform::set_env("ORVANTIS_API_KEY", "key-9876543210");
        platform::set_env("ORVANTIS_API_URL", "http://127.0.0.1:9/api/v1");
    }
    void TearDown() override {
        for (const char* name : {"ORVANTIS_AGENT_TOKEN", "ORVANTIS_API_KEY", "ORVANTIS_API_URL"})
            platform::unset_env(name);
    }

    static void expect_no_secret(const std::string& env) {
        EXPECT_EQ(env.find("tok-0123456789"), std::string::npos) << env;
        EXPECT_EQ(env.find("key-9876543210"), std::string::npos) << env;
        EXPECT_EQ(env.find("ORVANTIS_AGENT_TOKEN"), std::string::npos) << env;
        EXPECT_EQ(env.find("ORVANTIS_API_KEY"), std::string::npos) << env;
        // Everything else is passed on as it was.
        EXPECT_NE(env.find("ORVANTIS_API_URL=http://127.0.0.1:9/api/v1\n"), std::string::npos);
        EXPECT_NE(env.find("PATH="), std::string::npos);
    }
};

TEST_F(ChildEnvironment, RunPassesNoSecret) {
    const auto r = platform::run({"env"}, "", 20s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_no_secret(r.out);
    // The agent itself keeps them.
    EXPECT_EQ(platform::get_env("ORVANTIS_AGENT_TOKEN"), "tok-0123456789");
}

TEST_F(ChildEnvironment, ChangesReplaceOrAddVariablesButNeverBringSecretsBack) {
    platform::set_env("LC_ALL", "es_ES.UTF-8");
    const auto r = platform::run({"env"}, "", 20s, {{"LC_ALL", "C"}, {"ORVANTIS_PRUEBA", "sí"}});
    platform::unset_env("LC_ALL");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    expect_no_secret(r.out);
    EXPECT_NE(r.out.find("\nLC_ALL=C\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("LC_ALL=es_ES"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nORVANTIS_PRUEBA=sí\n"), std::string::npos) << r.out;
}

TEST_F(ChildEnvironment, DetachedProgramGetsNoSecret) {
    testsupport::Sandbox box;
    const fs::path out = box.path("env");
    platform::spawn_detached(
        {"sh", "-c", "env > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string()});
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(out)) << "the detached program never ran";
    expect_no_secret(box.read("env"));
}

}  // namespace
