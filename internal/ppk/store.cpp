/*
 * Keeps one receiver state in an encrypted file and gives each operation its own decrypted copy,
 * which is cleared after use. Changes go through mutate, which locks, reads, applies the caller's
 * change and seals the result over the old file; Metadata and resolve only read and take no lock.
 * Nothing is cached between calls.
 */
#include "ppk/store.h"

namespace kiv::ppk {

using platform::SecretBytes;
using ppkexchange::ReceiverState;

namespace {
std::unexpected<platform::Error> invalid() { return std::unexpected(errState()); }
}  // namespace

Result<ReceiverState> Store::read() const {
  auto key = storeKey(path);
  if (!key) return std::unexpected(key.error());
  auto record = readPrivate(path, kReceiverFileLimit);
  // A record shorter than its nonce cannot be opened, so it is refused before openRecord sees it.
  if (!record || record->size() < kNonceBytes) return invalid();
  auto plain = openRecord(*key, kReceiverLabel, *record);
  if (!plain) return invalid();
  ReceiverState s;
  if (!ppkexchange::DecodeStrictJSON(plain->view(), &s) || s.EndpointID != s.Binding.GatewayID ||
      !ValidKeyID(s.Binding.KeyID) || !s.Validate()) {
    // A failed decode or check can leave s partly filled, so it is cleared first.
    s.Clear();
    return invalid();
  }
  return s;
}

// With initial set the file must not exist yet; without it the file must exist and is replaced.
Status Store::write(const SecretBytes& key, bool initial, const ReceiverState& s) const {
  KIV_TRY(checkParent(path));
  if (!s.Validate()) return invalid();
  const SecretBytes text = ppkexchange::ReceiverStateJSON(s);
  if (text.size() > kReceiverJSONLimit) return invalid();
  auto record = sealRecord(key, kReceiverLabel, text.view());
  if (!record) return invalid();
  return atomicPrivate(path, *record, initial);
}

Status Store::mutate(const std::function<Status(ReceiverState&)>& change) const {
  KIV_TRY(checkParent(path));
  auto lock = lockStore(path);
  if (!lock) return std::unexpected(lock.error());
  auto state = read();
  if (!state) return std::unexpected(state.error());
  Status result = change(*state);
  if (result) {
    // read does not hand out the key it used, so it is fetched again. This runs only if the change
    // succeeded; otherwise the file stays untouched.
    auto key = storeKey(path);
    result = key ? write(*key, false, *state) : Status(std::unexpected(key.error()));
  }
  state->Clear();
  return result;
}

Result<ppk::Metadata> Store::Metadata() const {
  auto state = read();
  if (!state) return std::unexpected(state.error());
  auto m = metadata(*state);
  state->Clear();
  return m;
}

Result<std::string> Store::Import(std::string_view token, ppkexchange::TimePoint now) const {
  std::string receipt;
  auto done = mutate([&](ReceiverState& s) -> Status {
    auto r = s.Install(token, now);
    if (!r) return std::unexpected(r.error());
    // The receipt reaches the caller only once the write has succeeded too.
    receipt = std::move(*r);
    return {};
  });
  if (!done) return platform::fail("KIV PPK install could not be committed");
  return receipt;
}

Status Store::Lifecycle(std::string_view token, ppkexchange::TimePoint now) const {
  return mutate([&](ReceiverState& s) { return s.ApplyLifecycle(token, now); });
}

Resolution Store::resolve(ppkexchange::TimePoint now) const {
  auto state = read();
  if (!state) return Resolution{{}, {}, std::unexpected(state.error())};
  Resolution r;
  // Copied before Resolve, so the binding is there even when no key is active.
  r.binding = state->Binding;
  auto key = state->Resolve(now);
  if (key) {
    r.key = std::move(*key);
  } else {
    r.status = std::unexpected(key.error());
  }
  state->Clear();
  return r;
}

Status Store::Ready(ppkexchange::TimePoint now) const { return resolve(now).status; }

Result<Store> Open(const std::string& path) {
  Store s{path};
  auto state = s.read();
  if (!state) return std::unexpected(state.error());
  state->Clear();
  return s;
}

}  // namespace kiv::ppk
