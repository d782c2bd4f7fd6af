#pragma once
// A test-only wrapper mounted over /usr/sbin/nft that gives back table
// comments, for code that owns nftables tables by their comment. Bound to nft
// 1.0.6 (this machine and the VM image): it leaves a table's comment out of
// `nft -j list`, and a table loaded from JSON loses it even in the text
// listing; the target's newer nft keeps it. The wrapper passes every call to
// the real nft and puts the comment into `-j list table` answers: the one the
// table was loaded with from JSON (remembered until `delete table`), else the
// one of the text listing. A comment changed behind its back therefore stays
// hidden: tests of that case use recorded listings of the target's form.

#include <memory>
#include <string>

#include "kivtest/tempdir.h"
#include "platform/error.h"

namespace kiv::kivtest {

class NftTableComments {
 public:
  NftTableComments() = default;
  ~NftTableComments() { stop(); }
  NftTableComments(const NftTableComments&) = delete;
  NftTableComments& operator=(const NftTableComments&) = delete;

  // Mounts the wrapper in the test's private mount namespace, or over the
  // whole guest in the VM tier's full image (refused anywhere else).
  platform::Status start();
  // Unmounts it; the real nft answers again.
  void stop();

 private:
  std::unique_ptr<TempTree> dir_;
  bool wrapped_ = false;
  bool real_ = false;
};

}  // namespace kiv::kivtest
