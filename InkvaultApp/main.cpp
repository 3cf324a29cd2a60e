// The process entry of the application: the command line, the hidden broker and the window share
// this executable; the mode is chosen from the arguments before anything else runs.
#include "InkvaultApp/broker/HiddenBroker.hpp"
#include "InkvaultApp/cli/CLIProcessEntry.hpp"

int main(int argc, char** argv) {
    return inkvault::runProcessEntry(argc, argv, inkvault::runHiddenBroker);
}
