/*
 * Accepts a file only when its owner's user id is 0.
 */
#include "servicecontext/context.h"

namespace kiv::servicecontext {

platform::Status rootOwned(const platform::FileInfo& info) {
  if (info.uid != 0) return platform::fail("not owned by root");
  return {};
}

}  // namespace kiv::servicecontext
