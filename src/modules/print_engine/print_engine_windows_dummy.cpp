// The Windows PDF route as the agents of other systems link it: one that refuses. print_engine
// takes the Windows route only on Windows, so the refusal is never reached there; leaving the
// real route (and the PDF renderer it pulls in) out keeps the program small. Tests that drive
// the Windows route here link the real one instead.
#include "modules/print_engine/print_engine_windows.h"
#include "modules/print_engine/print_error.h"
#include "modules/print_engine/printable_area.h"

namespace print_engine {

void _windows_print_pdf(const std::string&, const std::filesystem::path&, int,
                        const std::function<void()>&) {
    throw PrintError("Este programa no lleva el renderizador de PDF de la ruta de Windows");
}

// Paper sizes come from the Windows route's device probe; elsewhere the test page takes its own.
std::optional<PrintableArea> printable_area(const std::string&) {
    return std::nullopt;
}

}  // namespace print_engine
