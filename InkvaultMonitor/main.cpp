// The helper application: ingests what the broker stages, keeps its heartbeat and starts a hidden
// broker when monitoring needs one (see MonitorProgram.hpp).
#include "InkvaultMonitor/MonitorProgram.hpp"

int main(int argc, char** argv) {
    return inkvault::runMonitor(argc, argv);
}
