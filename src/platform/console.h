#pragma once
// The console the agent was started from: colours and the interrupt (Ctrl+C).
#include <functional>
#include <string_view>

namespace platform {

// Makes the console show the UTF-8 the agent writes (the banner's box characters, "—", the
// Spanish texts) whatever its code page. Call it first, before anything is printed.
void prepare_console();

enum class Stream { out, err };

// Writes UTF-8 text to standard output or error, whole. On a Windows console it goes in as
// UTF-16, so neither the console's code page nor the C runtime's locale can garble it;
// anywhere else (a file, a pipe, a POSIX terminal) as the bytes themselves.
void write_text(Stream stream, std::string_view utf8);

// True when the standard error stream is a terminal that understands ANSI colour sequences
// (on Windows this also switches the console to UTF-8 and virtual-terminal mode).
bool stderr_supports_colour();

// Routes Ctrl+C (and, where it exists, SIGTERM) to `on_interrupt`, called on a thread of its
// own. Call it on the main thread before any other thread starts: on POSIX the signals are
// blocked in every thread and taken by one watcher, so they never interrupt a worker.
void watch_interrupts(std::function<void()> on_interrupt);

}  // namespace platform
