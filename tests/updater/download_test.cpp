// The streamed download: pieces, progress lines, digest, refusals and broken transfers.
#include <sys/resource.h>

#include <memory>

#include "updater_fixture.h"

namespace updater_test {
namespace {

using auto_updater::internal::_download;
constexpr size_t MiB = 1048576;

// Serves `size` bytes of pattern() in pieces of `piece` bytes, announcing the length or sent
// chunked; nothing holds the whole body.
void serve_generated(devcloud::CloudServer& cloud, const std::string& path, size_t size,
                     size_t piece, bool announce_length) {
    cloud.on("GET", path, [=](const httplib::Request&, httplib::Response& res) {
        auto block = std::make_shared<const std::string>(pattern(piece));
        auto provide = [=](size_t offset, httplib::DataSink& sink) {
            // Every piece repeats the block, shifted, so neighbouring pieces differ.
            const size_t n = std::min(piece, size - offset);
            std::string bytes = block->substr((offset / piece) % piece) + *block;
            return sink.write(bytes.data(), n);
        };
        if (announce_length) {
            res.set_content_provider(size, "application/octet-stream",
                                     [=](size_t offset, size_t, httplib::DataSink& sink) {
                                         return provide(offset, sink);
                                     });
        } else {
            auto sent = std::make_shared<size_t>(0);
            res.set_chunked_content_provider("application/octet-stream",
                                             [=](size_t, httplib::DataSink& sink) {
                                                 if (*sent >= size) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 const size_t n = std::min(piece, size - *sent);
                                                 if (!provide(*sent, sink)) return false;
                                                 *sent += n;
                                                 return true;
                                             });
        }
    });
}

// What serve_generated sends, for the tests that need the bytes themselves.
std::string generated(size_t size, size_t piece) {
    const std::string block = pattern(piece);
    std::string out;
    for (size_t offset = 0; offset < size; offset += piece) {
        const std::string bytes = block.substr((offset / piece) % piece) + block;
        out.append(bytes, 0, std::min(piece, size - offset));
    }
    return out;
}

std::string file_bytes(const fs::path& p) {
    return testsupport::read_file(p);
}

TEST_F(UpdaterTest, ProgressLinesFallOnTheSizesOfWholePieces) {
    struct Row {
        size_t size;
        size_t server_piece;  // how the server hands the body over; the lines must not care
        std::vector<std::string> progress;
    };
    const Row rows[] = {
        {3 * MiB, 65536, {"33% (1024KB)", "66% (2048KB)", "100% (3072KB)"}},
        {3 * MiB, 1000, {"33% (1024KB)", "66% (2048KB)", "100% (3072KB)"}},
        {3 * MiB, 300000, {"33% (1024KB)", "66% (2048KB)", "100% (3072KB)"}},
        // The shorter last piece counts too, when it ends within the first piece of a MiB.
        {2 * MiB + 1000, 7777, {"49% (1024KB)", "99% (2048KB)", "100% (2048KB)"}},
        {MiB - 1, 65536, {}},
        {17 * 65536, 4096, {"94% (1024KB)"}},
        {65535, 65536, {"100% (63KB)"}},
        {1, 1, {"100% (0KB)"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.size) + " bytes in pieces of " +
                     std::to_string(row.server_piece));
        log.clear();
        const std::string path =
            "/gen/" + std::to_string(row.size) + "-" + std::to_string(row.server_piece);
        serve_generated(cloud, path, row.size, row.server_piece, true);
        const std::string bytes = generated(row.size, row.server_piece);
        const std::string digest = sha256_hex(bytes);

        const fs::path file = _download(cloud.base_url() + path, digest);

        std::vector<std::string> expected;
        for (const auto& p : row.progress) expected.push_back("INFO Descarga: " + p);
        EXPECT_EQ(lines_starting("INFO Descarga: "), expected);
        EXPECT_EQ(log.lines().back(), "INFO Descargado: " + std::to_string(row.size / 1024) +
                                          "KB  SHA256=" + digest.substr(0, 16) + "...");
        EXPECT_EQ(file_bytes(file), bytes);
        fs::remove(file);
    }
}

TEST_F(UpdaterTest, TheFileIsNewInTheTemporaryDirectoryAndNamedForThePlatform) {
    const std::string bytes = pattern(100);
    offer(bytes);
    const fs::path linux_file = _download(cloud.file_url("agent-1.5.0"), sha256_hex(bytes));
    pretend_system("Windows");
    const fs::path windows_file = _download(cloud.file_url("agent-1.5.0"), sha256_hex(bytes));

    for (const auto& f : {linux_file, windows_file}) {
        EXPECT_EQ(f.parent_path(), tmp());
        EXPECT_EQ(f.filename().string().rfind("OrvantisAgent_update_", 0), 0u) << f;
        EXPECT_GT(f.filename().string().size(), std::string("OrvantisAgent_update_").size());
        EXPECT_EQ(file_bytes(f), bytes);
    }
    EXPECT_EQ(linux_file.extension(), "");
    EXPECT_EQ(windows_file.extension(), ".exe");
    EXPECT_NE(linux_file.stem(), windows_file.stem());
}

TEST_F(UpdaterTest, WithoutContentLengthOnlyTheFinalLine) {
    serve_generated(cloud, "/chunked", 3 * MiB, 10000, false);
    const std::string digest = sha256_hex(generated(3 * MiB, 10000));

    const fs::path file = _download(cloud.base_url() + "/chunked", digest);

    ASSERT_EQ(cloud.requests("GET", "/chunked").size(), 1u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "INFO Descargando desde: " + cloud.base_url() + "/chunked",
                               "INFO Descargado: 3072KB  SHA256=" + digest.substr(0, 16) + "..."}));
    EXPECT_EQ(sha256_hex(file_bytes(file)), digest);
}

TEST_F(UpdaterTest, AnEmptyBodyIsAnEmptyFile) {
    cloud.on("GET", "/empty", [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content("", "application/octet-stream");
    });
    const fs::path file = _download(cloud.base_url() + "/empty", sha256_hex(""));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(log.lines().back(), "INFO Descargado: 0KB  SHA256=e3b0c44298fc1c14...");
}

// Only the digest's exact text matches; whatever else is deleted after the download.
TEST_F(UpdaterTest, ChecksumCases) {
    const std::string bytes = pattern(200000);
    const std::string digest = sha256_hex(bytes);
    const std::string d16 = digest.substr(0, 16);
    const json absent = json(json::value_t::discarded);
    struct Row {
        const char* what;
        json checksum;
        std::string expected16;
    };
    const std::string enye16 = [] {
        std::string s;
        for (int i = 0; i < 16; ++i) s += "ñ";
        return s;
    }();
    const Row rows[] = {
        {"upper case", upper(digest), upper(d16)},
        {"empty", "", ""},
        {"missing", absent, ""},
        {"null", nullptr, ""},
        {"too short", "abc123", "abc123"},
        {"one digit more", digest + "0", d16},
        {"one digit less", digest.substr(0, 63), d16},
        {"leading blank", " " + digest, " " + digest.substr(0, 15)},
        {"another file's", sha256_hex("otro"), sha256_hex("otro").substr(0, 16)},
        {"a number", 12345, "12345"},
        {"not ASCII (16 characters, not bytes)", enye16 + enye16, enye16},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        log.clear();
        offer(bytes);
        json reply = {{"version", "1.5.0"}, {"download_url", cloud.file_url("agent-1.5.0")}};
        if (!row.checksum.is_discarded()) reply["checksum"] = row.checksum;
        cloud.set_version_reply(reply);

        EXPECT_NO_THROW(check());

        ASSERT_GE(log.lines().size(), 2u) << log.joined();
        const auto lines = log.lines();
        EXPECT_EQ(lines[lines.size() - 2], "INFO Descargado: 195KB  SHA256=" + d16 + "...");
        EXPECT_EQ(lines.back(), "ERROR Auto-update falló: Checksum inválido: esperado=" +
                                    row.expected16 + "... obtenido=" + d16 + "...");
        EXPECT_TRUE(downloads().empty()) << "the unverified file must be deleted";
    }
}

TEST_F(UpdaterTest, StatusesOf400AndAboveFailWithoutAFile) {
    for (int status : {400, 401, 403, 404, 410, 429, 500, 502, 503}) {
        for (const char* body : {"", "{\"error\": \"no\"}"}) {
            SCOPED_TRACE(std::to_string(status) + " with body '" + body + "'");
            log.clear();
            offer(pattern(1000));
            cloud.set_fault("GET", "/files/.*", {status, body, "application/json"});

            EXPECT_NO_THROW(check());

            const std::string head =
                "ERROR Auto-update falló: La descarga respondió " + std::to_string(status) + " ";
            EXPECT_EQ(log.lines().back().rfind(head, 0), 0u) << log.joined();
            EXPECT_FALSE(log.contains("Descargado:"));
            EXPECT_TRUE(downloads().empty());
        }
    }
    log.clear();
    cloud.set_fault("GET", "/files/.*", {404, "", "application/json"});
    check();
    EXPECT_EQ(log.lines().back(), "ERROR Auto-update falló: La descarga respondió 404 Not Found");
}

// A broken-off download never becomes the program, so it is not kept either.
TEST_F(UpdaterTest, ATransferBrokenOffMidBodyFailsAndLeavesNothing) {
    const std::string bytes = pattern(3 * MiB);
    offer(bytes);
    devcloud::Fault cut;
    cut.body = bytes;
    cut.content_type = "application/octet-stream";
    cut.truncate_after = static_cast<long>(MiB + 100000);
    cloud.set_fault("GET", "/files/.*", cut);

    EXPECT_NO_THROW(check());

    EXPECT_EQ(log.lines().back().rfind("ERROR Auto-update falló: ", 0), 0u) << log.joined();
    EXPECT_FALSE(log.contains("Descargado:"));
    EXPECT_EQ(lines_starting("INFO Descarga: "),
              std::vector<std::string>{"INFO Descarga: 33% (1024KB)"});
    EXPECT_TRUE(downloads().empty());
}

TEST_F(UpdaterTest, AContentLengthThatIsNoWholeNumberFails) {
    for (const char* length : {"abc", "12abc", "-5", "1.5"}) {
        SCOPED_TRACE(length);
        log.clear();
        const std::string value = length;
        cloud.on("GET", "/bad-length", [value](const httplib::Request&, httplib::Response& res) {
            res.status = 200;
            res.set_header("Content-Length", value);
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t, httplib::DataSink& sink) {
                                                 sink.write("abc", 3);
                                                 sink.done();
                                                 return true;
                                             });
        });
        cloud.set_version_reply({{"version", "1.5.0"},
                                 {"download_url", cloud.base_url() + "/bad-length"},
                                 {"checksum", sha256_hex("abc")}});

        EXPECT_NO_THROW(check());

        EXPECT_EQ(log.lines().back().rfind("ERROR Auto-update falló: ", 0), 0u) << log.joined();
        EXPECT_FALSE(log.contains("Auto-update (dev)"));
        for (const auto& f : downloads()) fs::remove(f);
    }
}

TEST_F(UpdaterTest, ATemporaryDirectoryThatCannotHoldTheFileFails) {
    offer(pattern(1000));
    // A directory where not even root may create files.
    platform::set_env("TMPDIR", "/proc");

    EXPECT_NO_THROW(check());

    EXPECT_EQ(log.lines().back().rfind("ERROR Auto-update falló: No se pudo crear el archivo", 0),
              0u)
        << log.joined();
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;  // KiB on Linux
}

// A body of gigabytes goes to disk piece by piece: the process's peak memory hardly moves, and
// the byte count goes past 2^31 without wrapping.
TEST_F(UpdaterTest, AGigabyteBodyIsNeverHeldInMemory) {
    const size_t size = (size_t{2} << 30) + 12345;
    serve_generated(cloud, "/huge", size, 65536, true);
    cloud.set_version_reply({{"version", "1.5.0"},
                             {"download_url", cloud.base_url() + "/huge"},
                             {"checksum", std::string(64, '0')}});
    const long before = peak_rss_kib();

    EXPECT_NO_THROW(check());

    const long grown_mib = (peak_rss_kib() - before) / 1024;
    EXPECT_LT(grown_mib, 64) << "peak memory grew by " << grown_mib << " MiB";
    const auto progress = lines_starting("INFO Descarga: ");
    ASSERT_EQ(progress.size(), 2049u);
    EXPECT_EQ(progress[2047], "INFO Descarga: 99% (2097152KB)");
    EXPECT_EQ(progress.back(), "INFO Descarga: 100% (2097164KB)");
    EXPECT_TRUE(log.contains("INFO Descargado: 2097164KB  SHA256="));
    EXPECT_TRUE(
        log.contains("ERROR Auto-update falló: Checksum inválido: esperado=0000000000000000..."));
    EXPECT_TRUE(downloads().empty());
}

}  // namespace
}  // namespace updater_test
