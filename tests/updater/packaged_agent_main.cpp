// The agent as its packaged build runs it: an update replaces this very executable. The same
// library as orvantis-agent, so the whole-process test of the update needs no second build.
#include "agent/startup.h"
#include "modules/auto_updater.h"

int main(int argc, char** argv) {
    auto_updater::set_installation(auto_updater::Installation{true, {}});
    return agent_main::main(argc, argv);
}
