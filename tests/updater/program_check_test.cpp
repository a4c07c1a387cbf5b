// What a verified download is, judged against the running program's header: only a whole
// program of the same format, width, byte order and machine passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "modules/auto_updater/auto_updater_program.h"

namespace updater_test {
namespace {

using auto_updater::internal::_program_kind;
using auto_updater::internal::_program_mismatch;

// Writes the low n bytes of v from offset at, least significant first unless big is set: 183 in
// two bytes becomes B7 00, or 00 B7 when big. The string must already reach at + n, since nothing
// here grows it, and n may be at most 8, the width of v.
void put(std::string& b, size_t at, uint64_t v, size_t n, bool big = false) {
    for (size_t i = 0; i < n; ++i)
        b[at + i] = static_cast<char>(big ? v >> (8 * (n - 1 - i)) : v >> (8 * i));
}

// The defaults describe a whole 64-bit little-endian x86-64 program that is position-independent,
// so a row names only what it changes. Designated initializers must follow the order of
// declaration, so reordering these fields breaks the rows that set two.
struct Elf {
    bool wide = true;
    bool big = false;
    uint16_t machine = 62;
    uint16_t type = 3;
    uint64_t load_end = 4096;  // where the one loaded segment ends
    size_t size = 4096;
};

// A 64- or 32-bit ELF header with one program header (PT_LOAD from 0 to load_end) and a
// section table at the end of the file.
std::string elf(const Elf& e) {
    std::string b(e.size, '\0');
    // The literal is split because E and F are hex digits and would otherwise be read as part of
    // the \x7f escape.
    b.replace(0, 4,
              "\x7f"
              "ELF");
    b[4] = e.wide ? 2 : 1;
    b[5] = e.big ? 2 : 1;
    b[6] = 1;
    put(b, 16, e.type, 2, e.big);
    put(b, 18, e.machine, 2, e.big);
    // The one program header follows the ELF header directly, at 64 or 52, and the entry sizes
    // depend on the width as well.
    const size_t ph = e.wide ? 64 : 52, phsize = e.wide ? 56 : 32, shsize = e.wide ? 64 : 40;
    const size_t w = e.wide ? 8 : 4;
    put(b, e.wide ? 32 : 28, ph, w, e.big);                   // e_phoff
    // Two entries end exactly at the end of the file: for 4096 bytes and 64-bit entries the table
    // starts at 4096 - 128 = 3968.
    put(b, e.wide ? 40 : 32, e.size - 2 * shsize, w, e.big);  // e_shoff
    put(b, e.wide ? 54 : 42, phsize, 2, e.big);               // e_phentsize
    put(b, e.wide ? 56 : 44, 1, 2, e.big);                    // e_phnum
    put(b, e.wide ? 58 : 46, shsize, 2, e.big);               // e_shentsize
    put(b, e.wide ? 60 : 48, 2, 2, e.big);                    // e_shnum
    put(b, ph, 1, 4, e.big);                                  // PT_LOAD
    // The segment's file offset stays zero, so its size in the file is also the position where it
    // ends.
    put(b, ph + (e.wide ? 32 : 16), e.load_end, w, e.big);    // p_filesz
    return b;
}

// A thin Mach-O executable, or a universal one holding `arch` (cputypes).
std::string macho(uint32_t cpu, uint32_t filetype = 2) {
    // The magic is that of a 64-bit little-endian Mach-O, so the fields are written little-endian;
    // those not set stay zero, including the number of load commands.
    std::string b(4096, '\0');
    b.replace(0, 4, "\xcf\xfa\xed\xfe");
    put(b, 4, cpu, 4);
    put(b, 12, filetype, 4);
    return b;
}

std::string universal(std::initializer_list<uint32_t> arch) {
    std::string b(8192, '\0');
    b.replace(0, 4, "\xca\xfe\xba\xbe");
    // The universal header is big-endian even when the programs inside are little-endian.
    put(b, 4, arch.size(), 4, true);
    size_t at = 8;
    for (const uint32_t cpu : arch) {
        put(b, at, cpu, 4, true);
        // Entries are 20 bytes long, so two of them start at 8 and 28. They all name the same
        // range, 4096 to 5120, which is enough because the file only has to contain it.
        put(b, at + 8, 4096, 4, true);   // offset
        put(b, at + 12, 1024, 4, true);  // size
        at += 20;
    }
    return b;
}

constexpr uint32_t X86_64 = 0x01000007, ARM64 = 0x0100000C;

// The size is passed apart from the bytes, so a row can pretend that the file is shorter than its
// header says without cutting the string. An empty result means that the candidate is accepted.
std::optional<std::string> verdict(const std::string& self, const std::string& candidate,
                                   std::optional<uint64_t> size = std::nullopt) {
    return _program_mismatch(self, candidate, size.value_or(candidate.size()));
}

TEST(ProgramCheck, OnlyAWholeProgramOfThisSystemAndMachinePasses) {
    const std::string self = elf({});
    const std::string good = elf({});
    std::string short_header = good.substr(0, 30);
    struct Row {
        const char* what;
        std::string candidate;
        std::optional<uint64_t> size;
        std::optional<std::string> expected;
    };
    // An empty size means the candidate's real length. The 32-bit row also has another machine
    // number, yet the width is what gets reported. The row with load_end 9000 has 8192 bytes, so
    // its section table at 8064 is intact and only the segment reaches past the end. With a size
    // of 3000 the table at 3968 is out of reach. The bytes that begin with zero need an explicit
    // length, or the string would end before the first one.
    const Row rows[] = {
        {"the same kind", good, {}, std::nullopt},
        {"a position-dependent program", elf({.type = 2}), {}, std::nullopt},
        {"empty", "", {}, "un archivo vacío"},
        {"a script", "#!/bin/sh\necho 1.5.0\n", {}, "un script"},
        {"the Windows installer",
         "MZ\x90" + std::string(500, '\0'),
         {},
         "un programa de Windows (PE)"},
        {"the release archive",
         "\x1f\x8b\x08" + std::string(100, 'x'),
         {},
         "un archivo comprimido (gzip)"},
        {"an error page",
         "<!DOCTYPE html><title>404</title>",
         {},
         "un documento de texto (HTML o XML)"},
        {"other bytes",
         std::string("\x00\x01\xfe\x41zz", 6),
         {},
         "un archivo que no es un programa (empieza por 00 01 FE 41)"},
        {"another machine", elf({.machine = 183}), {}, "un ELF de otra máquina (aarch64)"},
        {"an unnamed machine", elf({.machine = 999}), {}, "un ELF de otra máquina (máquina 999)"},
        {"32 bits", elf({.wide = false, .machine = 3}), {}, "un ELF de 32 bits"},
        {"big-endian", elf({.big = true}), {}, "un ELF big-endian"},
        {"an object file", elf({.type = 1}), {}, "un objeto ELF sin enlazar (.o)"},
        {"a core dump", elf({.type = 4}), {}, "un volcado de memoria (core)"},
        {"cut inside the header", short_header, {}, "un ELF truncado"},
        {"cut inside a loaded segment",
         elf({.load_end = 9000, .size = 8192}),
         {},
         "un ELF truncado"},
        {"cut before its section table", good, 3000, "un ELF truncado"},
        {"a macOS program", macho(X86_64), {}, "un programa de macOS (Mach-O)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Comparing the optionals checks acceptance and the exact wording together.
        EXPECT_EQ(verdict(self, row.candidate, row.size), row.expected);
    }
}

TEST(ProgramCheck, OnMacOSTheMachineMustBeInTheProgram) {
    const std::string self = macho(ARM64);
    struct Row {
        const char* what;
        std::string candidate;
        std::optional<std::string> expected;
    };
    // A universal file passes if one of its entries matches the running machine, wherever it
    // stands in the list; otherwise the message lists what the file does hold. The library has the
    // right machine, so only its file type can refuse it.
    const Row rows[] = {
        {"the same machine", macho(ARM64), std::nullopt},
        {"universal with it", universal({X86_64, ARM64}), std::nullopt},
        {"another machine", macho(X86_64), "un Mach-O de otra máquina (x86-64)"},
        {"universal without it", universal({X86_64}), "un Mach-O universal sin arm64 (x86-64)"},
        {"a library", macho(ARM64, 6), "un Mach-O que no es un programa (tipo 6)"},
        {"a Linux program", elf({}), "un programa de Linux (ELF)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(verdict(self, row.candidate), row.expected);
    }
    // The machine matches, but its part ends at 4096 + 1024 = 5120, beyond the stated 5000 bytes.
    const std::string cut = universal({ARM64});
    EXPECT_EQ(verdict(self, cut, 5000), std::optional<std::string>("un Mach-O truncado"));
}

// These names identify the running program itself. The 64-bit width goes unsaid while 32 bits are
// spelled out, and a universal file lists its machines in the order of its entries.
TEST(ProgramCheck, TheRunningProgramIsNamedByFormatAndMachine) {
    EXPECT_EQ(_program_kind(elf({}), 4096), "ELF x86-64");
    EXPECT_EQ(_program_kind(elf({.wide = false, .machine = 3}), 4096), "ELF x86 de 32 bits");
    EXPECT_EQ(_program_kind(macho(ARM64), 4096), "Mach-O arm64");
    const std::string both = universal({X86_64, ARM64});
    EXPECT_EQ(_program_kind(both, both.size()), "Mach-O universal (x86-64, arm64)");
}

}  // namespace
}  // namespace updater_test
