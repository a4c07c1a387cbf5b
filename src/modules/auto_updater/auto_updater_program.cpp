#include "modules/auto_updater/auto_updater_program.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace auto_updater::internal {
namespace {

// The fields of an executable's header that decide whether it runs here.
struct Header {
    enum class Family { none, elf, macho, fat } family = Family::none;
    bool wide = false;           // 64-bit
    bool big_endian = false;     // ELF or thin Mach-O byte order
    uint32_t machine = 0;        // e_machine, or the Mach-O cputype
    uint32_t type = 0;           // e_type, or the Mach-O filetype
    std::vector<uint32_t> arch;  // the cputypes of a universal Mach-O
    bool truncated = false;      // a header, segment or table lies past the end
};

uint64_t read_uint(std::string_view b, size_t at, size_t n, bool big) {
    if (at > b.size() || b.size() - at < n) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t byte = static_cast<unsigned char>(b[at + i]);
        v |= big ? byte << (8 * (n - 1 - i)) : byte << (8 * i);
    }
    return v;
}

bool starts_with(std::string_view b, std::string_view prefix) {
    return b.substr(0, prefix.size()) == prefix;
}

// Past the end of the file: an offset and length that do not fit in `size`.
bool beyond(uint64_t offset, uint64_t length, uint64_t size) {
    return offset > size || length > size - offset;
}

void read_elf(std::string_view b, uint64_t size, Header& h) {
    h.family = Header::Family::elf;
    h.wide = b.size() > 4 && b[4] == 2;
    h.big_endian = b.size() > 5 && b[5] == 2;
    const bool big = h.big_endian;
    const size_t header = h.wide ? 64 : 52;
    if (size < header || b.size() < header) {
        h.truncated = true;
        return;
    }
    h.type = static_cast<uint32_t>(read_uint(b, 16, 2, big));
    h.machine = static_cast<uint32_t>(read_uint(b, 18, 2, big));
    const size_t w = h.wide ? 8 : 4;
    const uint64_t phoff = read_uint(b, h.wide ? 32 : 28, w, big);
    const uint64_t shoff = read_uint(b, h.wide ? 40 : 32, w, big);
    const uint64_t phentsize = read_uint(b, h.wide ? 54 : 42, 2, big);
    const uint64_t phnum = read_uint(b, h.wide ? 56 : 44, 2, big);
    const uint64_t shentsize = read_uint(b, h.wide ? 58 : 46, 2, big);
    const uint64_t shnum = read_uint(b, h.wide ? 60 : 48, 2, big);
    h.truncated = beyond(phoff, phentsize * phnum, size) ||
                  (shoff != 0 && beyond(shoff, shentsize * shnum, size));
    // Each loaded segment's bytes must all be in the file.
    for (uint64_t i = 0; i < phnum && !h.truncated; ++i) {
        const uint64_t at = phoff + i * phentsize;
        if (beyond(at, phentsize, b.size())) break;
        if (read_uint(b, at, 4, big) != 1) continue;  // PT_LOAD
        const uint64_t offset = read_uint(b, at + (h.wide ? 8 : 4), w, big);
        const uint64_t filesz = read_uint(b, at + (h.wide ? 32 : 16), w, big);
        h.truncated = beyond(offset, filesz, size);
    }
}

void read_macho(std::string_view b, uint64_t size, Header& h) {
    h.family = Header::Family::macho;
    h.big_endian = static_cast<unsigned char>(b[0]) == 0xFE;
    const bool big = h.big_endian;
    h.wide = (read_uint(b, 0, 4, big) & 1) != 0;  // 0xFEEDFACF against 0xFEEDFACE
    const size_t header = h.wide ? 32 : 28;
    if (size < header || b.size() < header) {
        h.truncated = true;
        return;
    }
    h.machine = static_cast<uint32_t>(read_uint(b, 4, 4, big));
    h.type = static_cast<uint32_t>(read_uint(b, 12, 4, big));
    const uint64_t ncmds = read_uint(b, 16, 4, big);
    const uint64_t sizeofcmds = read_uint(b, 20, 4, big);
    h.truncated = beyond(header, sizeofcmds, size);
    uint64_t at = header;
    for (uint64_t i = 0; i < ncmds && !h.truncated && !beyond(at, 8, b.size()); ++i) {
        const uint64_t cmd = read_uint(b, at, 4, big);
        const uint64_t cmdsize = read_uint(b, at + 4, 4, big);
        if (cmd == 0x19 && !beyond(at, 56, b.size()))  // LC_SEGMENT_64
            h.truncated =
                beyond(read_uint(b, at + 40, 8, big), read_uint(b, at + 48, 8, big), size);
        else if (cmd == 0x1 && !beyond(at, 40, b.size()))  // LC_SEGMENT
            h.truncated =
                beyond(read_uint(b, at + 32, 4, big), read_uint(b, at + 36, 4, big), size);
        if (cmdsize < 8) break;
        at += cmdsize;
    }
}

// A universal Mach-O; Java class files share the magic but carry a version above 30 there.
bool read_fat(std::string_view b, uint64_t size, Header& h) {
    const bool wide = static_cast<unsigned char>(b[3]) == 0xBF;
    const uint64_t n = read_uint(b, 4, 4, true);
    if (n == 0 || n > 30) return false;
    h.family = Header::Family::fat;
    h.wide = true;
    const size_t entry = wide ? 32 : 20;
    if (beyond(8, n * entry, std::min<uint64_t>(size, b.size()))) {
        h.truncated = true;
        return true;
    }
    for (uint64_t i = 0; i < n; ++i) {
        const size_t at = 8 + i * entry;
        h.arch.push_back(static_cast<uint32_t>(read_uint(b, at, 4, true)));
        const uint64_t offset = read_uint(b, at + 8, wide ? 8 : 4, true);
        const uint64_t length = read_uint(b, at + (wide ? 16 : 12), wide ? 8 : 4, true);
        h.truncated = h.truncated || beyond(offset, length, size);
    }
    return true;
}

Header read_header(std::string_view b, uint64_t size) {
    Header h;
    if (b.size() < 4) {
        if (starts_with("\x7f"
                        "ELF",
                        b) &&
            !b.empty()) {
            h.family = Header::Family::elf;
            h.truncated = true;
        }
        return h;
    }
    const auto magic = [&](const char* m) { return starts_with(b, std::string_view(m, 4)); };
    if (magic("\x7f"
              "ELF"))
        read_elf(b, size, h);
    else if (magic("\xcf\xfa\xed\xfe") || magic("\xce\xfa\xed\xfe") || magic("\xfe\xed\xfa\xcf") ||
             magic("\xfe\xed\xfa\xce"))
        read_macho(b, size, h);
    else if (magic("\xca\xfe\xba\xbe") || magic("\xca\xfe\xba\xbf"))
        read_fat(b, size, h);
    return h;
}

std::string elf_machine(uint32_t m) {
    switch (m) {
        case 2:
            return "sparc";
        case 3:
            return "x86";
        case 8:
            return "mips";
        case 20:
            return "ppc";
        case 21:
            return "ppc64";
        case 22:
            return "s390";
        case 40:
            return "arm";
        case 43:
            return "sparcv9";
        case 62:
            return "x86-64";
        case 183:
            return "aarch64";
        case 243:
            return "riscv";
        case 258:
            return "loongarch";
        default:
            return "máquina " + std::to_string(m);
    }
}

std::string macho_cpu(uint32_t cpu) {
    switch (cpu) {
        case 7:
            return "i386";
        case 0x01000007:
            return "x86-64";
        case 12:
            return "arm";
        case 0x0100000C:
            return "arm64";
        case 18:
            return "ppc";
        case 0x01000012:
            return "ppc64";
        default:
            return "cputype " + std::to_string(cpu);
    }
}

std::string fat_archs(const Header& h) {
    std::string out;
    for (const uint32_t a : h.arch) out += (out.empty() ? "" : ", ") + macho_cpu(a);
    return out;
}

std::string first_bytes(std::string_view b) {
    std::string out;
    char hex[4];
    for (size_t i = 0; i < std::min<size_t>(b.size(), 4); ++i) {
        std::snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", static_cast<unsigned char>(b[i]));
        out += hex;
    }
    return out;
}

// What a file that is neither ELF nor Mach-O is.
std::string foreign_kind(std::string_view b, uint64_t size) {
    if (size == 0) return "un archivo vacío";
    if (starts_with(b, "#!")) return "un script";
    if (starts_with(b, "MZ")) return "un programa de Windows (PE)";
    if (starts_with(b, "\x1f\x8b")) return "un archivo comprimido (gzip)";
    if (starts_with(b, "PK\x03\x04")) return "un archivo comprimido (zip)";
    if (starts_with(b, "<")) return "un documento de texto (HTML o XML)";
    return "un archivo que no es un programa (empieza por " + first_bytes(b) + ")";
}

std::string width(bool wide) {
    return wide ? "64 bits" : "32 bits";
}

std::optional<std::string> elf_mismatch(const Header& self, const Header& c) {
    if (self.family != Header::Family::elf) return "un programa de Linux (ELF)";
    if (c.truncated && c.machine == 0) return "un ELF truncado";
    if (c.wide != self.wide) return "un ELF de " + width(c.wide);
    if (c.big_endian != self.big_endian)
        return std::string("un ELF ") + (c.big_endian ? "big-endian" : "little-endian");
    if (c.machine != self.machine) return "un ELF de otra máquina (" + elf_machine(c.machine) + ")";
    if (c.type == 1) return "un objeto ELF sin enlazar (.o)";
    if (c.type == 4) return "un volcado de memoria (core)";
    if (c.type != 2 && c.type != 3)
        return "un ELF que no es un programa (tipo " + std::to_string(c.type) + ")";
    if (c.truncated) return "un ELF truncado";
    return std::nullopt;
}

std::vector<uint32_t> macho_archs(const Header& h) {
    return h.family == Header::Family::fat ? h.arch : std::vector<uint32_t>{h.machine};
}

std::optional<std::string> macho_mismatch(const Header& self, const Header& c) {
    if (self.family != Header::Family::macho && self.family != Header::Family::fat)
        return "un programa de macOS (Mach-O)";
    if (c.truncated && c.machine == 0 && c.arch.empty()) return "un Mach-O truncado";
    const auto have = macho_archs(c);
    for (const uint32_t need : macho_archs(self))
        if (std::find(have.begin(), have.end(), need) == have.end())
            return c.family == Header::Family::fat
                       ? "un Mach-O universal sin " + macho_cpu(need) + " (" + fat_archs(c) + ")"
                       : "un Mach-O de otra máquina (" + macho_cpu(c.machine) + ")";
    if (c.family == Header::Family::macho && c.type != 2)
        return "un Mach-O que no es un programa (tipo " + std::to_string(c.type) + ")";
    if (c.truncated) return "un Mach-O truncado";
    return std::nullopt;
}

}  // namespace

std::string _program_kind(std::string_view head, uint64_t size) {
    const Header h = read_header(head, size);
    switch (h.family) {
        case Header::Family::elf:
            return "ELF " + elf_machine(h.machine) + (h.wide ? "" : " de 32 bits");
        case Header::Family::macho:
            return "Mach-O " + macho_cpu(h.machine);
        case Header::Family::fat:
            return "Mach-O universal (" + fat_archs(h) + ")";
        case Header::Family::none:
            break;
    }
    return foreign_kind(head, size);
}

std::optional<std::string> _program_mismatch(std::string_view self, std::string_view candidate,
                                             uint64_t candidate_size) {
    const Header s = read_header(self, self.size());
    const Header c = read_header(candidate, candidate_size);
    switch (c.family) {
        case Header::Family::elf:
            return elf_mismatch(s, c);
        case Header::Family::macho:
        case Header::Family::fat:
            return macho_mismatch(s, c);
        case Header::Family::none:
            break;
    }
    return foreign_kind(candidate, candidate_size);
}

}  // namespace auto_updater::internal
