#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <limits>
#include <stdexcept>

#include "platform/sha256.h"

namespace platform {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash) BCryptDestroyHash(hash);
        if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // The hash object's memory is left to CNG (pbHashObject null: Windows 7 and later).
    if (!BCRYPT_SUCCESS(
            BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !BCRYPT_SUCCESS(
            BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0)))
        throw std::runtime_error("No se pudo iniciar SHA-256");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    constexpr size_t MAX_PIECE = std::numeric_limits<ULONG>::max();
    while (!data.empty()) {
        const size_t n = data.size() < MAX_PIECE ? data.size() : MAX_PIECE;
        auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
        if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, static_cast<ULONG>(n), 0)))
            throw std::runtime_error("No se pudo calcular SHA-256");
        data.remove_prefix(n);
    }
}

std::string Sha256::finish() {
    std::string digest(32, '\0');
    if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, reinterpret_cast<PUCHAR>(digest.data()),
                                         static_cast<ULONG>(digest.size()), 0)))
        throw std::runtime_error("No se pudo calcular SHA-256");
    return digest;
}

}  // namespace platform
