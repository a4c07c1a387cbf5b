#include "config/env_file.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/sandbox.h"

namespace {

using config::EnvEntry;

std::vector<std::pair<std::string, std::string>> pairs(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : config::parse_env(text)) out.emplace_back(e.key, e.value);
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(EnvFile, ReadsWhatPeopleWriteByHand) {
    struct Case {
        const char* text;
        Pairs expected;
    } cases[] = {
        {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
        {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
        {"A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
        {"\xEF\xBB\xBF"
         "A=1",
         {{"A", "1"}}},
        {"\n\n  \n# comment=x\nA=1\n\n", {{"A", "1"}}},
        {"export A=1\n", {{"A", "1"}}},
        {"  A  =  spaced value  \n", {{"A", "spaced value"}}},
        {"A=\"quoted # not a comment\"\n", {{"A", "quoted # not a comment"}}},
        {"A='single $HOME'\n", {{"A", "single $HOME"}}},
        {"A=\"line\\nbreak \\\"q\\\" back\\\\slash\"\n", {{"A", "line\nbreak \"q\" back\\slash"}}},
        {"A=value # stays\n", {{"A", "value # stays"}}},
        {"A=\n", {{"A", ""}}},
        {"A=x=y\n", {{"A", "x=y"}}},
        {"no equals sign\n=no key\nA=1", {{"A", "1"}}},
        {"A=\"unterminated\n", {{"A", "\"unterminated"}}},
        {"AGENT_NAME=Bodega Ñandú ÁÉÍ\n", {{"AGENT_NAME", "Bodega Ñandú ÁÉÍ"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(pairs(c.text), c.expected) << c.text;
}

TEST(EnvFile, QuotingKeepsEveryValueOnOneLine) {
    const std::string values[] = {
        "plain",
        "",
        "https://x/api/v1",
        "Caja Ñandú",
        " leading",
        "trailing ",
        "two\nlines",
        "cr\rlf\r\n",
        "\"starts quoted\"",
        "'single'",
        "back\\slash \"mid\" quote",
        "ORVANTIS_AGENT_TOKEN=\nEVIL=1",
        "#hash at start",
        "tab\tinside",
    };
    for (const auto& v : values) {
        const std::string formatted = config::format_env_value(v);
        EXPECT_EQ(formatted.find_first_of("\r\n"), std::string::npos) << v;
        const auto parsed = config::parse_env("KEY=" + formatted + "\n");
        ASSERT_EQ(parsed.size(), 1u) << v;
        EXPECT_EQ(parsed[0].value, v);
    }
    // Ordinary values are written as they are.
    EXPECT_EQ(config::format_env_value("tok_123-abc"), "tok_123-abc");
    EXPECT_EQ(config::format_env_value("Caja 1"), "Caja 1");
}

TEST(EnvFile, LoadRespectsOrOverridesTheEnvironment) {
    testsupport::Sandbox box;
    box.write(".env", "ORVT_A=from_file\nORVT_B=file_b\n");
    platform::set_env("ORVT_A", "from_env");
    platform::unset_env("ORVT_B");

    EXPECT_EQ(config::load_env_file(box.path(".env"), false), config::EnvLoad::loaded);
    EXPECT_EQ(platform::get_env("ORVT_A"), "from_env");
    EXPECT_EQ(platform::get_env("ORVT_B"), "file_b");

    config::load_env_file(box.path(".env"), true);
    EXPECT_EQ(platform::get_env("ORVT_A"), "from_file");

    EXPECT_EQ(config::load_env_file(box.path("missing.env"), false), config::EnvLoad::missing);
    platform::unset_env("ORVT_A");
    platform::unset_env("ORVT_B");
}

TEST(EnvFile, UnusableFilesAreToldInSpanish) {
    testsupport::Sandbox box;
    box.write(".env", "AGENT_NAME=Caf\xE9\n");  // Latin-1, not UTF-8
    try {
        config::load_env_file(box.path(".env"), false);
        FAIL() << "expected EnvFileError";
    } catch (const config::EnvFileError& e) {
        EXPECT_NE(std::string(e.what()).find("no está en UTF-8"), std::string::npos) << e.what();
    }
    std::filesystem::create_directory(box.path("dir.env"));
    EXPECT_THROW(config::load_env_file(box.path("dir.env"), false), config::EnvFileError);
}

}  // namespace
