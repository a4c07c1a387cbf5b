#include "corpus.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace raster_test {

namespace fs = std::filesystem;

namespace {

const char* const REMAKE = " (tests/raster/corpus/make_corpus.py remakes the corpus)";

std::string sha256_hex(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("corpus file " + path.string() + " cannot be read");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    char buf[65536];
    while (f.read(buf, sizeof buf) || f.gcount() > 0) {
        EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(f.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// name -> digest, as SHA256SUMS lists them.
std::map<std::string, std::string> manifest(const fs::path& dir) {
    const fs::path path = dir / "SHA256SUMS";
    std::ifstream f(path);
    if (!f) throw std::runtime_error("corpus manifest " + path.string() + " is missing" + REMAKE);
    std::map<std::string, std::string> sums;
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string digest, name;
        if (in >> digest >> name) sums[name] = digest;
    }
    return sums;
}

}  // namespace

fs::path source_dir() {
    return ORVANTIS_RASTER_TEST_DIR;
}

std::string corpus_problem(const fs::path& dir, const std::string& name) {
    const fs::path path = dir / name;
    try {
        const auto sums = manifest(dir);
        const auto listed = sums.find(name);
        if (listed == sums.end()) {
            return "corpus file " + path.string() + " is not listed in SHA256SUMS" + REMAKE;
        }
        if (!fs::is_regular_file(path)) {
            return "corpus file " + path.string() + " is missing" + REMAKE;
        }
        if (sha256_hex(path) != listed->second) {
            return "corpus file " + path.string() +
                   " is damaged: its SHA-256 differs from SHA256SUMS" + REMAKE;
        }
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

fs::path corpus(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::string> checked;  // name -> problem, empty when sound
    const fs::path dir = source_dir() / "corpus";
    std::lock_guard<std::mutex> lock(mutex);
    auto it = checked.find(name);
    if (it == checked.end()) it = checked.emplace(name, corpus_problem(dir, name)).first;
    if (!it->second.empty()) throw std::runtime_error(it->second);
    return dir / name;
}

std::vector<std::string> corpus_names() {
    std::vector<std::string> names;
    for (const auto& [name, digest] : manifest(source_dir() / "corpus")) names.push_back(name);
    return names;
}

fs::path reference_pipeline() {
    return source_dir() / "reference_pipeline.py";
}

}  // namespace raster_test
