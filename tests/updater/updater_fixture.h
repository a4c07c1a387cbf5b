// The fake cloud, a sandbox whose `tmp` directory is the system's temporary directory, the
// updater's log lines, and an exit hook, per test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cloud_server.h"
#include "modules/auto_updater/auto_updater.h"
#include "modules/auto_updater/auto_updater_internal.h"
#include "platform/environment.h"
#include "platform/system.h"
#include "support/log_capture.h"
#include "support/sandbox.h"
#include "util/exit.h"
#include "util/text.h"

namespace updater_test {

namespace fs = std::filesystem;
using nlohmann::json;

// What the exit hook throws: deliberately no std::exception, so that nothing in the agent that
// contains failures can swallow an exit.
struct ExitRequested {
    int code;
};

inline std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return util::hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Bytes that differ from piece to piece, so that a lost or repeated piece changes the digest.
inline std::string pattern(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

inline std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

class UpdaterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        old_tmpdir_ = platform::get_env("TMPDIR");
        fs::create_directories(tmp());
        platform::set_env("TMPDIR", tmp().string());
        cloud.start();
    }

    void TearDown() override {
        cloud.stop();
        if (old_tmpdir_)
            platform::set_env("TMPDIR", *old_tmpdir_);
        else
            platform::unset_env("TMPDIR");
    }

    fs::path tmp() const { return sandbox.path("tmp"); }

    // The downloads left in the temporary directory.
    std::vector<fs::path> downloads() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(tmp()))
            if (e.path().filename().string().rfind("OrvantisAgent_update_", 0) == 0)
                out.push_back(e.path());
        return out;
    }

    // A version reply offering `bytes` as version 1.5.0, with their right checksum.
    std::string offer(const std::string& bytes, const std::string& name = "agent-1.5.0") {
        cloud.put_file(name, bytes);
        cloud.set_version_reply({{"version", "1.5.0"},
                                 {"download_url", cloud.file_url(name)},
                                 {"checksum", sha256_hex(bytes)}});
        return cloud.file_url(name);
    }

    // The routes of `system`, and the agent installed as `installation`, until the test ends
    // or the next call.
    void pretend_system(const std::string& system) { system_name_.emplace(system); }
    void install_as(auto_updater::Installation installation) {
        installation_.emplace(std::move(installation));
    }

    void check() { auto_updater::check_and_update(cloud.api_url(), "1.4.0"); }

    // The captured lines that start with `prefix` ("INFO Descarga: " ...).
    std::vector<std::string> lines_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : log.lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

    testsupport::Sandbox sandbox;
    devcloud::CloudServer cloud;
    testsupport::LogCapture log{"auto_updater"};

  private:
    util::ScopedExitHookForTesting exit_hook_{[](int code) { throw ExitRequested{code}; }};
    std::optional<auto_updater::ScopedInstallationForTesting> installation_{
        std::in_place, auto_updater::Installation{false, {}}};
    std::optional<platform::ScopedSystemNameForTesting> system_name_;
    std::optional<std::string> old_tmpdir_;
};

}  // namespace updater_test
