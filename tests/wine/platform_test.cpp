// The Windows platform layer on a Windows system (Wine): UTF-8 in, wide-character calls out.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;

const std::string NANDU =
    "Caja \xC3\x91"
    "and\xC3\xBA";  // "Caja Ñandú"

fs::path utf8_path(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WinePlatform, KnowsItRunsOnWindows) {
    EXPECT_EQ(platform::system_name(), "Windows");
    EXPECT_EQ(platform::executable_path().filename(), fs::path(L"orvantis_wine_tests.exe"));
    EXPECT_TRUE(fs::is_directory(platform::temp_directory()));
}

TEST(WinePlatform, EnvironmentKeepsNonAsciiText) {
    platform::set_env("ORVANTIS_WINE_PRUEBA", NANDU);
    EXPECT_EQ(platform::get_env("ORVANTIS_WINE_PRUEBA"), NANDU);
    platform::unset_env("ORVANTIS_WINE_PRUEBA");
    EXPECT_EQ(platform::get_env("ORVANTIS_WINE_PRUEBA"), std::nullopt);
}

TEST(WinePlatform, FilesWithNonAsciiNames) {
    const fs::path dir = platform::temp_directory() /
                         utf8_path(NANDU + " " + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir);

    const fs::path settings = dir / L".env";
    platform::write_file_owner_only(settings, "AGENT_NAME=" + NANDU + "\n");
    platform::write_file_owner_only(settings, "AGENT_NAME=otra\n");
    EXPECT_EQ(read_all(settings), "AGENT_NAME=otra\n");

    auto a = platform::ExclusiveFile::create(dir, NANDU + "-", ".pdf");
    auto b = platform::ExclusiveFile::create(dir, NANDU + "-", ".pdf");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), dir);
    a.write("%PDF-1.4");
    a.close();
    b.close();
    EXPECT_EQ(read_all(a.path()), "%PDF-1.4");

    platform::rename_over(a.path(), b.path());
    EXPECT_FALSE(fs::exists(a.path()));
    EXPECT_EQ(read_all(b.path()), "%PDF-1.4");

    // The owner may remove what it made owner-only: the temporary PDFs and, on a change of
    // account, the settings file depend on it.
    for (const fs::path& p : {settings, b.path()}) {
        std::error_code ec;
        fs::remove(p, ec);
        EXPECT_FALSE(ec) << p.string() << ": " << ec.message();
    }
}

}  // namespace
