#pragma once
// The start-up sequence of the agent and the life of its process.

namespace agent_main {

// The whole program: configuration, then the start-up sequence; returns only to exit.
int main(int argc, char** argv);

// For a program without a console (the packaged Windows agent): every error that ends the
// start-up is also shown in a message box, and a second start opens the running agent's page
// in the browser, or says in a box that it runs. Call it before main().
void set_windowless(bool windowless);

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
