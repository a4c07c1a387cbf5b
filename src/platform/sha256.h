#pragma once
// SHA-256 of a stream of bytes, through the system's own cryptography (OpenSSL where the
// system has it, CNG on Windows), so the Windows build ships no crypto library of its own.
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Sha256 {
  public:
    Sha256();  // throws std::runtime_error("No se pudo iniciar SHA-256")
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view data);  // throws std::runtime_error("No se pudo calcular SHA-256")
    // The 32 bytes of the digest; the object takes no more data afterwards.
    std::string finish();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace platform
