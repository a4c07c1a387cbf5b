#pragma once
// Whether a verified download is a program this system can run, told in words a support person
// understands ("un programa de Windows (PE)"), judged against the running program's own header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace auto_updater::internal {

// Bytes of a file's beginning that the check reads; headers beyond them are not checked.
constexpr size_t PROGRAM_HEAD_BYTES = 65536;

// What `head` (the first bytes of a file of `size` bytes) is, e.g. "ELF x86-64".
std::string _program_kind(std::string_view head, uint64_t size);

// Nothing when `candidate` (its first bytes and whole size) is a whole program of the same
// format, width, byte order and machine as `self` (the running program's first bytes); else
// what it is instead: "un archivo vacío", "un script", "un ELF de otra máquina (aarch64)"...
std::optional<std::string> _program_mismatch(std::string_view self, std::string_view candidate,
                                             uint64_t candidate_size);

}  // namespace auto_updater::internal
