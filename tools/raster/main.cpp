// orvantis-raster: the page images (and, for receipt printers, the ESC/POS stream) that the
// agent would print for a PDF, made by the agent's own pipeline, with per-page timings.
//
//   orvantis-raster --route pos|gdi [--pw N] [--ph N] [options] IN.pdf OUT_DIR
//
// --help describes the options. Per page: load (page and display list), render (MuPDF),
// reduce, cleanup, and total, the time from loading the page until its image was ready. Pages
// are rendered on several threads and held one bit a pixel, those beyond the store's memory in
// a scratch file in the system's temporary directory, as in the agent.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "imaging/image.h"
#include "imaging/pack.h"
#include "imaging/page_store.h"
#include "modules/print_engine/print_engine_spill.h"
#include "modules/print_engine/raster/print_engine_escpos.h"
#include "modules/print_engine/raster/print_engine_raster.h"
#include "pdf/document.h"
#include "platform/files.h"
#include "tools/raster/image_files.h"

namespace fs = std::filesystem;
namespace raster = print_engine::raster;

namespace {

const char* const HELP =
    R"(Uso: orvantis-raster --route pos|gdi [opciones] ENTRADA.pdf CARPETA_SALIDA

Hace con un PDF lo que el agente haría para una impresora de Windows, con el mismo código:
escribe en CARPETA_SALIDA una imagen por página (page-NNN.pgm, en blanco y negro) y, en la
ruta pos, el flujo ESC/POS que se enviaría (escpos.bin); muestra los tiempos de cada página.
Las medidas van en puntos de impresora (píxeles del dispositivo, como los da su driver).

  --route pos|gdi       pos: impresora de tickets (ESC/POS, el ancho de la página llena --pw);
                        gdi: impresora de páginas (la página entera cabe en --pw × --ph)
  --pw N                ancho imprimible en puntos de impresora (576; 0 o menos: 576)
  --ph N                alto imprimible en puntos de impresora; solo lo usa la ruta gdi.
                        Sin --ph, la ruta gdi toma la proporción de un A4 del ancho:
                        redondeo de N = pw × 297 / 210 (3507 para --pw 2480)
  --pages A-B           solo las páginas A a B (o solo la A), contando desde 1
  --png                 escribe además page-NNN.png
  --bands auto|on|off   dibujo por franjas: auto, la regla del agente; on, siempre; off, nunca
  --band-rows N         filas de cada franja, en puntos del dibujo a tres veces el tamaño (256)
  --no-overlap          un solo hilo de dibujo (como --threads 1)
  --threads N           como mucho N hilos de dibujo (0: uno por núcleo, lo que quepa en la
                        memoria de trabajo)
  --budget-mb N         memoria de trabajo de los hilos de dibujo, en MB (384)
  --runs N              repite el documento N veces en el mismo proceso, como los trabajos
                        siguientes del agente (MuPDF ya iniciado); tiempos en el JSON
  --copies N            hace el trabajo de salida de N copias (gdi: cada página pasada a
                        color en cada copia; pos: el flujo ESC/POS se hace una vez)
  --no-write            solo mide: no escribe imágenes ni escpos.bin
  --json ARCHIVO        escribe los tiempos en ARCHIVO, en JSON
  --stats               muestra la parte de MuPDF en el tiempo de las páginas (cargar y
                        dibujar) y el pico de la memoria de trabajo que midió el presupuesto
  --help                esta ayuda
)";

// The printable height of the GDI route when none is given: an A4 sheet of the given width.
int a4_height(int pw) {
    return static_cast<int>(std::lround(pw * 297.0 / 210.0));
}

struct Options {
    std::string route;
    int pw = raster::DEFAULT_PRINTABLE_WIDTH;
    std::optional<int> ph;
    bool png = false;
    bool stats = false;
    bool write = true;
    bool overlap = true;
    int threads = 0;
    int budget_mb = 0;
    int copies = 1;
    int runs = 1;
    std::string bands = "auto";
    int band_rows = raster::DEFAULT_BAND_ROWS;
    int first_page = 1;
    int last_page = 0;  // 0: to the end
    std::string json;
    std::string input;
    std::string out_dir;
};

struct PageRecord {
    int number = 0;
    raster::PageStats stats;
    int out_w = 0, out_h = 0;
    double total_ms = 0;
};

void write_json(const Options& o, const raster::Route& route, const raster::RenderedDocument& doc,
                const std::vector<PageRecord>& pages, std::size_t escpos_bytes, double escpos_ms,
                double document_ms, const std::vector<double>& copy_ms,
                const std::vector<double>& later_runs_ms) {
    std::ofstream f(o.json);
    f << "{\"input\": \"" << fs::path(o.input).filename().string() << "\", \"route\": \"" << o.route
      << "\", \"pw\": " << route.pw << ", \"ph\": " << route.ph
      << ", \"page_count\": " << doc.page_count << ",\n \"pages\": [";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PageRecord& p = pages[i];
        f << (i ? ",\n  " : "\n  ") << "{\"page\": " << p.number << ", \"supersampled_px\": ["
          << p.stats.supersampled_w << ", " << p.stats.supersampled_h << "], \"out_px\": ["
          << p.out_w << ", " << p.out_h << "], \"banded\": " << (p.stats.banded ? "true" : "false")
          << ", \"ms\": {\"load\": " << p.stats.load_ms << ", \"render\": " << p.stats.render_ms
          << ", \"reduce\": " << p.stats.reduce_ms << ", \"cleanup\": " << p.stats.cleanup_ms
          << ", \"total\": " << p.total_ms << "}}";
    }
    f << "],\n \"escpos_bytes\": " << escpos_bytes << ", \"escpos_ms\": " << escpos_ms
      << ", \"document_ms\": " << document_ms << ", \"threads\": " << doc.threads
      << ", \"store_bytes\": " << doc.pages.memory_bytes()
      << ", \"spilled_bytes\": " << doc.pages.spilled_bytes()
      << ", \"memory_peak_bytes\": " << doc.memory_peak_bytes << ", \"copy_ms\": [";
    for (std::size_t i = 0; i < copy_ms.size(); ++i) f << (i ? ", " : "") << copy_ms[i];
    f << "], \"later_runs_ms\": [";
    for (std::size_t i = 0; i < later_runs_ms.size(); ++i) f << (i ? ", " : "") << later_runs_ms[i];
    f << "]}\n";
    if (!f) throw std::runtime_error("no se pudo escribir " + o.json);
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "orvantis-raster: %s\nuso: orvantis-raster --route pos|gdi [--pw N] [--ph N]"
                 " [opciones] ENTRADA.pdf CARPETA_SALIDA (más en --help)\n",
                 why);
    std::exit(2);
}

int to_int(const std::string& text, const char* what) {
    try {
        std::size_t used = 0;
        const int v = std::stoi(text, &used);
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    usage((std::string("valor no válido para ") + what + ": " + text).c_str());
}

Options parse(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("falta el valor de " + a).c_str());
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(HELP, stdout);
            std::exit(0);
        } else if (a == "--route") {
            o.route = value();
        } else if (a == "--pw") {
            o.pw = to_int(value(), "--pw");
        } else if (a == "--ph") {
            o.ph = to_int(value(), "--ph");
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--png") {
            o.png = true;
        } else if (a == "--json") {
            o.json = value();
        } else if (a == "--no-overlap") {
            o.overlap = false;
        } else if (a == "--no-write") {
            o.write = false;
        } else if (a == "--threads") {
            o.threads = to_int(value(), "--threads");
        } else if (a == "--budget-mb") {
            o.budget_mb = to_int(value(), "--budget-mb");
        } else if (a == "--runs") {
            o.runs = to_int(value(), "--runs");
        } else if (a == "--copies") {
            o.copies = to_int(value(), "--copies");
        } else if (a == "--bands") {
            o.bands = value();
        } else if (a == "--band-rows") {
            o.band_rows = to_int(value(), "--band-rows");
        } else if (a == "--pages") {
            const std::string v = value();
            const auto dash = v.find('-');
            o.first_page = to_int(v.substr(0, dash), "--pages");
            o.last_page =
                dash == std::string::npos ? o.first_page : to_int(v.substr(dash + 1), "--pages");
        } else if (!a.empty() && a[0] == '-') {
            usage(("opción desconocida: " + a).c_str());
        } else {
            positional.push_back(a);
        }
    }
    if (o.route != "pos" && o.route != "gdi") usage("--route debe ser pos o gdi");
    if (o.bands != "auto" && o.bands != "on" && o.bands != "off") usage("--bands: auto, on u off");
    if (positional.size() != 2) usage("faltan ENTRADA.pdf y CARPETA_SALIDA");
    if (o.first_page < 1 || (o.last_page != 0 && o.last_page < o.first_page)) {
        usage("--pages: de 1 en adelante, A <= B");
    }
    o.input = positional[0];
    o.out_dir = positional[1];
    return o;
}

// The work of one GDI copy without a printer: every page widened to colour in turn, into one
// bitmap kept from page to page and copy to copy, as the GDI output does.
struct Bitmap {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bits, white_rows;
};

std::size_t widen_pages(const imaging::PageStore& pages, Bitmap& dib) {
    std::size_t checksum = 0;
    for (int i = 0; i < pages.size(); ++i) {
        if (pages.width(i) != dib.width || pages.height(i) != dib.height) dib.white_rows.clear();
        dib.width = pages.width(i);
        dib.height = pages.height(i);
        const std::size_t stride = (static_cast<std::size_t>(dib.width) * 3 + 3) & ~std::size_t{3};
        dib.bits.resize(stride * static_cast<std::size_t>(std::max(0, dib.height)));
        imaging::widen_stored_page_bgr24(pages, i, dib.bits.data(), stride,
                                         imaging::widen_threads(), &dib.white_rows);
        if (!dib.bits.empty()) checksum += dib.bits[dib.bits.size() / 2];
    }
    return checksum;
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The route as the device probe would give it for a printer reporting these values.
raster::Route make_route(const Options& opt) {
    raster::Route route;
    route.pw = opt.pw > 0 ? opt.pw : raster::DEFAULT_PRINTABLE_WIDTH;
    route.is_pos = opt.route == "pos";
    route.ph = opt.ph ? *opt.ph : (route.is_pos ? 0 : a4_height(route.pw));
    return route;
}

raster::Settings make_settings(const Options& opt) {
    raster::Settings settings;
    settings.band_rows = opt.band_rows;
    settings.threads = opt.overlap ? opt.threads : 1;
    if (opt.budget_mb > 0) settings.memory_budget = static_cast<std::size_t>(opt.budget_mb) << 20;
    if (opt.bands == "on") settings.band_threshold_px = 0;
    if (opt.bands == "off") settings.band_threshold_px = static_cast<std::size_t>(-1);
    settings.open_spill = [] {
        return std::make_unique<print_engine::ScratchFileSpill>(platform::temp_directory());
    };
    return settings;
}

raster::RenderedDocument render(const Options& opt, const raster::Route& route,
                                const raster::Settings& settings) {
    std::error_code ec;
    if (!fs::exists(opt.input, ec)) throw std::runtime_error("no existe el archivo " + opt.input);
    if (!fs::is_regular_file(opt.input, ec)) {
        throw std::runtime_error(opt.input + " no es un archivo");
    }
    return raster::render_document(opt.input, route, settings, opt.first_page - 1,
                                   opt.last_page > 0 ? opt.last_page : -1);
}

std::vector<PageRecord> print_pages(const Options& opt, const raster::Route& route,
                                    const raster::RenderedDocument& doc) {
    std::printf("# %s route=%s pw=%d ph=%d%s pages=%d threads=%d\n",
                fs::path(opt.input).filename().string().c_str(), opt.route.c_str(), route.pw,
                route.ph, !route.is_pos && !opt.ph ? " (A4)" : "", doc.page_count, doc.threads);
    std::printf(
        "page  supersampled      output  banded      load    render    reduce   cleanup     "
        "total\n");
    std::vector<PageRecord> records;
    for (int k = 0; k < doc.pages.size(); ++k) {
        const raster::PageStats& st = doc.stats[k];
        const int number = doc.first + k + 1;
        std::printf("%4d  %6dx%-6d %5dx%-6d %5s %9.1f %9.1f %9.1f %9.1f %9.1f\n", number,
                    st.supersampled_w, st.supersampled_h, doc.pages.width(k), doc.pages.height(k),
                    st.banded ? "yes" : "no", st.load_ms, st.render_ms, st.reduce_ms, st.cleanup_ms,
                    st.total_ms);
        records.push_back({number, st, doc.pages.width(k), doc.pages.height(k), st.total_ms});
    }
    return records;
}

// MuPDF's share of the pages' time (loading and display list, drawing) and the most memory
// the budget's meter counted at once.
void print_stats(const raster::RenderedDocument& doc, const raster::Settings& settings) {
    double mupdf_ms = 0, total_ms = 0;
    for (const raster::PageStats& st : doc.stats) {
        mupdf_ms += st.load_ms + st.render_ms;
        total_ms += st.total_ms;
    }
    std::printf(
        "stats: mupdf %.1f ms of %.1f ms page time (%.1f %%); meter peak %.1f MB of %zu MB\n",
        mupdf_ms, total_ms, total_ms > 0 ? 100.0 * mupdf_ms / total_ms : 0.0,
        static_cast<double>(doc.memory_peak_bytes) / (1 << 20), settings.memory_budget >> 20);
}

// Output work per copy after the first rendering (the first copy's included).
std::vector<double> output_copies(const Options& opt, const raster::Route& route,
                                  const raster::RenderedDocument& doc) {
    std::vector<double> copy_ms;
    Bitmap dib;
    for (int c = 0; c < opt.copies; ++c) {
        const auto t = Clock::now();
        if (!route.is_pos) {
            volatile std::size_t sink = widen_pages(doc.pages, dib);
            (void)sink;
        }
        copy_ms.push_back(ms_since(t));
    }
    return copy_ms;
}

// The same document again in this process: what a later job of the agent costs.
std::vector<double> later_runs(const Options& opt, const raster::Route& route,
                               const raster::Settings& settings) {
    std::vector<double> later_runs_ms;
    for (int r = 1; r < opt.runs; ++r) {
        const auto t = Clock::now();
        const raster::RenderedDocument again = render(opt, route, settings);
        if (route.is_pos) {
            volatile std::size_t sink = print_engine::escpos_stream(again.pages).size();
            (void)sink;
        }
        later_runs_ms.push_back(ms_since(t));
    }
    return later_runs_ms;
}

void write_outputs(const Options& opt, const raster::Route& route,
                   const raster::RenderedDocument& doc, const std::vector<PageRecord>& records,
                   const std::string& stream) {
    fs::create_directories(opt.out_dir);
    for (int k = 0; k < doc.pages.size(); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "page-%03d", records[k].number);
        const fs::path base = fs::path(opt.out_dir) / name;
        const imaging::Gray8 page = raster::unpack_page(doc.pages, k);
        tools::write_pgm(base.string() + ".pgm", page);
        if (opt.png) tools::write_png(base.string() + ".png", page);
    }
    if (route.is_pos) {
        std::ofstream f(fs::path(opt.out_dir) / "escpos.bin", std::ios::binary);
        f.write(stream.data(), static_cast<std::streamsize>(stream.size()));
        if (!f) throw std::runtime_error("no se pudo escribir escpos.bin");
    }
}

int run(const Options& opt) {
    const raster::Route route = make_route(opt);
    const raster::Settings settings = make_settings(opt);
    const auto t_doc = Clock::now();
    const raster::RenderedDocument doc = render(opt, route, settings);
    const std::vector<PageRecord> records = print_pages(opt, route, doc);
    std::string stream;
    double escpos_ms = 0;
    if (route.is_pos) {
        const auto t = Clock::now();
        stream = print_engine::escpos_stream(doc.pages);
        escpos_ms = ms_since(t);
        std::printf("escpos: %zu bytes in %.1f ms\n", stream.size(), escpos_ms);
    }
    const double document_ms = ms_since(t_doc);
    std::printf("document: %.1f ms\n", document_ms);
    if (opt.stats) print_stats(doc, settings);
    const std::vector<double> copy_ms = output_copies(opt, route, doc);
    const std::vector<double> later_runs_ms = later_runs(opt, route, settings);
    std::printf("store: %zu bytes in memory, %llu spilled\n", doc.pages.memory_bytes(),
                static_cast<unsigned long long>(doc.pages.spilled_bytes()));
    if (!opt.json.empty()) {
        write_json(opt, route, doc, records, stream.size(), escpos_ms, document_ms, copy_ms,
                   later_runs_ms);
    }
    if (opt.write) write_outputs(opt, route, doc, records, stream);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    try {
        return run(opt);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
