#pragma once
// The receiver state: everything the appliance keeps about the one PPK it is
// bound to (binding, identities, keys and the tokens exchanged so far), and
// the operations that move it forward: install a sealed package and answer
// with a receipt, apply the issuer's lifecycle records in order, hand out the
// key while it is active. It holds tokens only; every operation opens and
// verifies them again, so a damaged or substituted token is noticed at once.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "ppkexchange/codec.h"
#include "ppkexchange/types.h"

namespace kiv::ppkexchange {

using TimePoint = std::chrono::system_clock::time_point;

struct ReceiverState {
  ppkexchange::Binding Binding;
  std::string EndpointID;               // this appliance: the client or the gateway
  std::string IssuerID;                 // neither bound endpoint
  std::string IssuerPublicKeyPEM;       // "PUBLIC KEY" text
  platform::SecretBytes ReceiptPrivateKeyPEM;  // "PRIVATE KEY" text
  platform::SecretBytes KEK;            // 32 bytes; packages are sealed under it
  std::string InstallToken;             // the accepted package exactly as received
  std::string ReceiptToken;             // the receipt issued for it
  std::string LifecycleToken;           // the latest accepted lifecycle record

  // Identities, keys and every stored token consistent; no clock.
  Status Validate() const;
  // The receipt for a valid package inside its window; the stored receipt
  // again for the same package while installed or active. Refused: the state
  // is left exactly as it was.
  Result<std::string> Install(std::string_view token, TimePoint now);
  // A valid lifecycle record newer than the package and than the stored one.
  // Refused: the state is left exactly as it was.
  Status ApplyLifecycle(std::string_view token, TimePoint now);
  // The 32 key bytes while the active record and the package both cover now;
  // ErrUnavailable otherwise. The caller owns the copy.
  Result<platform::SecretBytes> Resolve(TimePoint now) const;
  // Overwrites the KEK and the receipt key text, drops the tokens; the binding,
  // the identities and the issuer key text stay.
  void Clear();
};

// A bound state (no tokens) from consistent identities and keys.
Result<ReceiverState> NewReceiver(const Binding& binding, std::string_view endpointID,
                                  std::string_view issuerID, const Key& issuerKey,
                                  const Key& receiptKey, const platform::SecretBytes& kek);

void strictFields(ReceiverState& s, StrictFields& f);
// The state's JSON, tokens left out while empty; it holds the secrets.
platform::SecretBytes ReceiverStateJSON(const ReceiverState& s);

}  // namespace kiv::ppkexchange
