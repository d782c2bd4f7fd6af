#pragma once
// The receiver store: the receiver state of the one PPK, kept encrypted on
// disk and read afresh by every operation. Writers (import, lifecycle) hold
// the store lock for their whole read, change and write; readers rely on the
// store being created whole by a link or replaced whole by a rename.

#include <functional>
#include <string>
#include <string_view>

#include "ppk/device.h"
#include "ppk/vici.h"
#include "ppkexchange/receiver.h"

namespace kiv::ppk {

inline constexpr std::size_t kReceiverFileLimit = 65536;
inline constexpr std::size_t kReceiverJSONLimit = 65472;

struct Store {
  std::string path;

  Result<ppkexchange::ReceiverState> read() const;
  Status write(const platform::SecretBytes& key, bool initial, const ppkexchange::ReceiverState& s) const;
  // Read, change and write under the store lock; the change's error passes unchanged.
  Status mutate(const std::function<Status(ppkexchange::ReceiverState&)>& change) const;

  Result<ppk::Metadata> Metadata() const;
  // The receipt for an install package, or "KIV PPK install could not be committed".
  Result<std::string> Import(std::string_view token, ppkexchange::TimePoint now) const;
  Status Lifecycle(std::string_view token, ppkexchange::TimePoint now) const;
  Status Ready(ppkexchange::TimePoint now) const;
  Resolution resolve(ppkexchange::TimePoint now) const;
};

// A store that reads and validates, or errState.
Result<Store> Open(const std::string& path);

}  // namespace kiv::ppk
