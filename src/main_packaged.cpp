// The packaged agent: the same program, but an update replaces the installed executable
// (through the installer on Windows) instead of only downloading.
#include "agent/startup.h"
#include "modules/auto_updater/auto_updater.h"

int main(int argc, char** argv) {
    auto_updater::set_installation(auto_updater::Installation{true, {}});
    agent_main::set_windowless(ORVANTIS_WINDOWLESS);
    return agent_main::main(argc, argv);
}
