#pragma once
// A message box: how a program without a console window tells its user why it ends.
#include <string>

namespace platform {

enum class BoxKind { error, information };

// Shows `text` under `title` in a modal box on top of the other windows and returns once the
// user closes it. Where the agent always has a console or a service log instead (Linux, macOS),
// it does nothing.
void show_message_box(BoxKind kind, const std::string& title, const std::string& text);

}  // namespace platform
