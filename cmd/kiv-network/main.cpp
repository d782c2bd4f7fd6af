// kiv-network: the root daemon that alone changes the host's network
// configuration. It takes no arguments and reads no environment.
#include "hostnetwork/daemon.h"

int main() { return kiv::hostnetwork::run(); }
