// kiv-sslvpn: the SSL VPN gateway. Start-up, serving and the stop live in the
// gateway library, where the tests can run them.
#include "sslgateway/program.h"

int main(int argc, char** argv) { return kiv::sslgateway::Main(argc, argv); }
