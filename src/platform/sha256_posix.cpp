#include <openssl/evp.h>

#include <stdexcept>

#include "platform/sha256.h"

namespace platform {

struct Sha256::State {
    struct Deleter {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Deleter> ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("No se pudo iniciar SHA-256");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()) != 1)
        throw std::runtime_error("No se pudo calcular SHA-256");
}

std::string Sha256::finish() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(state_->ctx.get(), md, &len) != 1)
        throw std::runtime_error("No se pudo calcular SHA-256");
    return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace platform
