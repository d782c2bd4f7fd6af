// kiv-api: the management API service behind the local HTTPS web front. The start,
// the listener and the stop live in the management library, where the tests can
// run them.
#include "management/program.h"

int main(int argc, char** argv) { return kiv::management::Main(argc, argv); }
