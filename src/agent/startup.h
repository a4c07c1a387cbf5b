#pragma once
// The start-up sequence of the agent and the life of its process.

namespace agent_main {

// The whole program: configuration, then the start-up sequence; returns only to exit.
int main(int argc, char** argv);

void _banner();
// True when the setup ran, on the port that then serves the status page.
bool _check_first_run();
void _validate_config();
void _check_update();
// The temporary PDFs that a killed run of the agent left behind.
void _remove_leftover_files();
// The previous program and the downloads an update left beside the executable.
void _remove_update_leftovers();

}  // namespace agent_main
