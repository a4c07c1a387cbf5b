#include "agent/startup.h"

int main(int argc, char** argv) {
    return agent_main::main(argc, argv);
}
