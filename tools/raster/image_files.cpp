#include "tools/raster/image_files.h"

#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                  static_cast<uInt>(body.size()))));
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("no se pudo escribir " + path);
}

}  // namespace

void write_pgm(const std::string& path, const imaging::Gray8& img) {
    std::string out =
        "P5\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
    for (int y = 0; y < img.height; ++y) {
        out.append(reinterpret_cast<const char*>(img.row(y)), static_cast<std::size_t>(img.width));
    }
    write_file(path, out);
}

void write_png(const std::string& path, const imaging::Gray8& img) {
    // Every row with filter type 0, deflated in one go.
    std::string raw;
    raw.reserve((static_cast<std::size_t>(img.width) + 1) * img.height);
    for (int y = 0; y < img.height; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(img.row(y)), static_cast<std::size_t>(img.width));
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  6) != Z_OK) {
        throw std::runtime_error("no se pudo comprimir " + path);
    }
    packed.resize(packed_size);

    std::string header;
    put_u32(header, static_cast<std::uint32_t>(img.width));
    put_u32(header, static_cast<std::uint32_t>(img.height));
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, greyscale, deflate, no interlace
    std::string out = "\x89PNG\r\n\x1a\n";
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", "");
    write_file(path, out);
}

imaging::Gray8 read_pgm(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    f >> magic >> w >> h >> maxval;
    if (!f || magic != "P5" || maxval != 255)
        throw std::runtime_error("no es un PGM de 8 bits: " + path);
    f.get();
    imaging::Gray8 img(w, h);
    f.read(reinterpret_cast<char*>(img.pixels.data()),
           static_cast<std::streamsize>(img.pixels.size()));
    if (!f) throw std::runtime_error("PGM incompleto: " + path);
    return img;
}

}  // namespace tools
