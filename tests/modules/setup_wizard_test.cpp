// The settings file as the setup writes it and as the needs-setup test reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/base_dir.h"
#include "config/env_file.h"
#include "modules/setup_wizard/setup_wizard.h"
#include "platform/environment.h"
#include "support/sandbox.h"

namespace {

// The path comes from the base directory in force at the time of the call, which is how the
// fixture, or a test's own override, redirects the write.
void write_settings(const config::AgentSettings& settings) {
    config::write_env_file(config::env_path(), settings);
}

// The order of the members matters: base_dir is initialised from box, and is destroyed before it,
// so the override never outlives the directory.
class SettingsFileTest : public ::testing::Test {
  protected:
    testsupport::Sandbox box;
    config::ScopedBaseDirForTesting base_dir{box.dir()};
};

TEST_F(SettingsFileTest, WritesTheNineLineTemplateOwnerOnly) {
    write_settings({"http://x/api/v1", "tok", "Caja Ñandú", "key", "Panadería ÁÉ", 7272});
    // The values are given as URL, token, agent name, key, account name and port, but the file
    // puts the key before both names. The heartbeat and log level are not among them and come out
    // as fixed text.
    EXPECT_EQ(box.read(".env"),
              "# Orvantis Print Agent — generado automáticamente\n"
              "ORVANTIS_API_URL=http://x/api/v1\n"
              "ORVANTIS_AGENT_TOKEN=tok\n"
              "ORVANTIS_API_KEY=key\n"
              "AGENT_NAME=Caja Ñandú\n"
              "ACCOUNT_NAME=Panadería ÁÉ\n"
              "HEARTBEAT_INTERVAL=60\n"
              "AGENT_HTTP_PORT=7272\n"
              "LOG_LEVEL=INFO\n");
    struct stat st {};
    ASSERT_EQ(stat(box.path(".env").c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions to compare exactly.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(setup_wizard::needs_setup());
    // Nothing but the file itself is left in the directory.
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(box.dir()))
        files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

TEST_F(SettingsFileTest, NoValueCanAddASettingsLine) {
    // Written raw, this name would add an empty token line and a second log level.
    const std::string hostile = "x\nORVANTIS_AGENT_TOKEN=\nLOG_LEVEL=DEBUG";
    write_settings({"u", "tok", hostile, " key ", "\"quoted\"", 1});
    const auto entries = config::parse_env(box.read(".env"));
    // Nine lines less the comment at the top; the indexes below follow the order of the template.
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[1].value, "tok");
    EXPECT_EQ(entries[2].value, " key ");
    EXPECT_EQ(entries[3].key, "AGENT_NAME");
    EXPECT_EQ(entries[3].value, hostile);
    EXPECT_EQ(entries[4].value, "\"quoted\"");
    // The search works on raw text, so an unescaped line break in the name would show up here as
    // an empty token.
    EXPECT_FALSE(setup_wizard::needs_setup());
}

TEST_F(SettingsFileTest, BothLoadsReadBackWhatWasWritten) {
    write_settings({"http://x/api/v1", "tok-1", "Recepción", "k", "ÑANDÚ S.A.", 7171});
    platform::set_env("AGENT_NAME", "from environment");
    // With false, a variable already set wins over the file; with true, the file replaces it. Both
    // loads use the wizard's path, which must lead to the file written through config.
    config::load_env_file(setup_wizard::ENV_PATH(), false);
    EXPECT_EQ(platform::get_env("AGENT_NAME"), "from environment");
    config::load_env_file(setup_wizard::ENV_PATH(), true);
    EXPECT_EQ(platform::get_env("AGENT_NAME"), "Recepción");
    EXPECT_EQ(platform::get_env("ACCOUNT_NAME"), "ÑANDÚ S.A.");
    // The environment belongs to the whole process and outlives the fixture, so the loaded names
    // are removed for the tests that follow.
    for (const char* k :
         {"ORVANTIS_API_URL", "ORVANTIS_AGENT_TOKEN", "ORVANTIS_API_KEY", "AGENT_NAME",
          "ACCOUNT_NAME", "HEARTBEAT_INTERVAL", "AGENT_HTTP_PORT", "LOG_LEVEL"})
        platform::unset_env(k);
}

// Setup is needed when "ORVANTIS_AGENT_TOKEN=" does not occur, or when any occurrence is directly
// followed by '\r' or '\n'. Hence a filled token does not make up for a later empty one, a comment
// counts as a token, and an empty one at the very end of the file goes unnoticed.
TEST_F(SettingsFileTest, NeedsSetupIsAPlainTextSearch) {
    struct Case {
        const char* text;
        bool needed;
    } cases[] = {
        {"ORVANTIS_API_URL=x\n", true},
        {"ORVANTIS_AGENT_TOKEN=\n", true},
        {"ORVANTIS_AGENT_TOKEN=\r\n", true},
        {"ORVANTIS_AGENT_TOKEN=\rX=1", true},
        {"ORVANTIS_AGENT_TOKEN=abc\nORVANTIS_AGENT_TOKEN=\n", true},
        {"ORVANTIS_AGENT_TOKEN=", false},  // refused later by the token check
        {"ORVANTIS_AGENT_TOKEN=abc\n", false},
        {"ORVANTIS_AGENT_TOKEN=abc", false},
        {"# ORVANTIS_AGENT_TOKEN=in a comment\n", false},
        {"ORVANTIS_AGENT_TOKEN = spaced\n", true},
        {"", true},
    };
    for (const auto& c : cases) {
        box.write(".env", c.text);
        EXPECT_EQ(setup_wizard::needs_setup(), c.needed) << c.text;
    }
    // No file at all counts the same as an empty one.
    std::filesystem::remove(box.path(".env"));
    EXPECT_TRUE(setup_wizard::needs_setup());
}

TEST_F(SettingsFileTest, WriteFailsLoudly) {
    // The directory does not exist, so the write has to throw; returning normally would let a
    // caller believe the settings were saved.
    config::ScopedBaseDirForTesting missing(box.path("missing/dir"));
    EXPECT_THROW(write_settings({"u", "t", "n", "k", "a", 1}), std::exception);
}

}  // namespace
