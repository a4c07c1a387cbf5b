// Stands in for a new agent version: writes its pid and its arguments, one a line, to the file
// named by UPDATE_PROBE_RECORD, and ends with exit code 0.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* record = std::getenv("UPDATE_PROBE_RECORD");
    if (!record) return 3;
    const std::string part = std::string(record) + ".part";
    std::FILE* f = std::fopen(part.c_str(), "w");
    if (!f) return 4;
    std::fprintf(f, "%ld\n", static_cast<long>(getpid()));
    for (int i = 0; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
    if (std::fclose(f) != 0 || std::rename(part.c_str(), record) != 0) return 5;
    return 0;
}
