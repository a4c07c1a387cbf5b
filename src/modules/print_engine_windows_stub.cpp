// Builds without the Windows PDF renderer still link; its route fails with a clear text.
#include "modules/print_engine.h"
#include "modules/print_engine_windows.h"

namespace print_engine {

void _windows_print_pdf(const std::string&, const std::filesystem::path&) {
    throw PrintError("Impresión de PDF en Windows no disponible en esta compilación");
}

}  // namespace print_engine
