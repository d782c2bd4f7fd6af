// Stand-ins for what later work reads and settles: each answers as if nothing
// were recorded, so the dispatcher and the passes can run their whole walk now.
#include "hostnetwork/server.h"

namespace kiv::hostnetwork {

}  // namespace kiv::hostnetwork
