/*
 * Creates, seals and reads back the device store, and binds an approved enrollment to it in a new
 * receiver store. The strictFields overloads hold the JSON field lists through which records are
 * encoded and decoded. DeviceInit checks its input, takes the store lock, generates the receipt
 * key and writes first the store key and then the sealed state; readDevice goes the other way and
 * validates again what it decrypts. BindDevice starts from readDevice and hands the device's
 * receipt key and KEK on to the receiver. Failures found here collapse into errState, while a busy
 * lock keeps its own error.
 */
#include "ppk/device.h"

#include "platform/jose.h"
#include "ppk/store.h"
#include "ppk/vici.h"

namespace kiv::ppk {

namespace jose = platform::jose;
using platform::SecretBytes;
using ppkexchange::StrictFields;

namespace {

std::unexpected<platform::Error> invalid() { return std::unexpected(errState()); }

// The length is bounded apart from the pattern: 128 characters pass, 129 do not.
bool endpointIdentity(const std::string& id) { return id.size() <= 128 && matchesIdentifierPattern(id); }

// Nothing at all at `path`, not even a dangling link.
bool absent(const std::string& path) {
  // lstat looks at the link itself. An error other than "not found", such as a denied directory,
  // counts as not absent, so the callers refuse instead of creating a store over something they
  // could not see.
  auto info = platform::lstatPath(path);
  return !info && info.error().is(platform::kNotFound);
}

}  // namespace

void strictFields(DeviceEnrollment& v, StrictFields& f) {
  f.text("endpointId", v.EndpointID);
  f.text("issuerId", v.IssuerID);
  f.text("issuerPublicKeyPem", v.IssuerPublicKeyPEM);
}

// The order here is the order in the output, which the command-line tests compare as text.
void strictFields(DeviceMetadata& v, StrictFields& f) {
  f.integer("version", v.Version);
  f.text("endpointId", v.EndpointID);
  f.text("issuerId", v.IssuerID);
  f.text("receiptPublicKeyPem", v.ReceiptPublicKeyPEM);
}

void strictFields(Enrollment& v, StrictFields& f) {
  f.record("binding", v.Binding);
  f.text("endpointId", v.EndpointID);
  f.text("issuerId", v.IssuerID);
  f.text("issuerPublicKeyPem", v.IssuerPublicKeyPEM);
}

void strictFields(Metadata& v, StrictFields& f) {
  f.integer("version", v.Version);
  f.record("binding", v.Binding);
  f.text("endpointId", v.EndpointID);
  f.text("issuerId", v.IssuerID);
  f.text("receiptPublicKeyPem", v.ReceiptPublicKeyPEM);
}

// These names are the format of the encrypted device store. If one is renamed, stores already
// written no longer decode into a state that passes validate.
void strictFields(deviceState& v, StrictFields& f) {
  f.integer("version", v.Version);
  f.record("enrollment", v.Enrollment);
  f.bytes("receiptPrivateKeyPem", v.ReceiptPrivateKeyPEM);
  f.bytes("kek", v.KEK);
}

Result<DeviceEnrollment> ParseDeviceEnrollment(std::string_view bytes) {
  DeviceEnrollment e;
  if (!ppkexchange::DecodeStrictJSON(bytes, &e)) return invalid();
  // The endpoint and the issuer must carry different IDs; "gw-9" for both is refused.
  if (!endpointIdentity(e.EndpointID) || !endpointIdentity(e.IssuerID) || e.EndpointID == e.IssuerID)
    return invalid();
  // Parsed as a check alone: the record keeps the PEM text, and later users parse it again.
  if (!ppkexchange::ParsePublicKeyPEM(e.IssuerPublicKeyPEM)) return invalid();
  return e;
}

Result<Enrollment> ParseEnrollment(std::string_view bytes) {
  Enrollment e;
  if (!ppkexchange::DecodeStrictJSON(bytes, &e)) return invalid();
  // Looks at the binding and the endpoint. The issuer's ID and key are compared with the device's
  // own in BindDevice, which is where both sides are at hand.
  if (!e.Binding.Validate() || !ValidKeyID(e.Binding.KeyID) || e.EndpointID != e.Binding.GatewayID)
    return invalid();
  return e;
}

Status deviceState::validate() const {
  // Encoding the enrollment and parsing it back applies the rules for an enrollment file to the
  // stored copy too, so the two cannot drift apart.
  const SecretBytes text = ppkexchange::EncodeJSON(Enrollment);
  if (!ParseDeviceEnrollment(text.view())) return invalid();
  // Version starts at 0 in the struct, so a state that was never filled in fails here.
  if (Version != 1 || KEK.size() != kKeyBytes) return invalid();
  auto receipt = ppkexchange::ParsePrivateKeyPEM(ReceiptPrivateKeyPEM.view());
  if (!receipt) return invalid();
  auto issuer = ppkexchange::ParsePublicKeyPEM(Enrollment.IssuerPublicKeyPEM);
  // The issuer's key must not be the device's receipt key; otherwise one key pair would stand for
  // both parties.
  if (!issuer || jose::samePublicKey(*issuer, *receipt)) return invalid();
  return {};
}

Result<DeviceMetadata> deviceState::metadata() const {
  KIV_TRY(validate());
  auto receipt = ppkexchange::ParsePrivateKeyPEM(ReceiptPrivateKeyPEM.view());
  if (!receipt) return invalid();
  // The public key is derived from the private one on every call and is not stored, so the two
  // cannot disagree.
  auto pem = ppkexchange::PublicKeyPEM(*receipt);
  if (!pem) return invalid();
  return DeviceMetadata{1, Enrollment.EndpointID, Enrollment.IssuerID, *pem};
}

void deviceState::clear() {
  KEK.clear();
  ReceiptPrivateKeyPEM.clear();
}

Result<DeviceMetadata> DeviceInit(const std::string& devicePath, const DeviceEnrollment& enrollment,
                                  const SecretBytes& kek) {
  // Input is checked before the file system is touched, so a bad enrollment or a KEK of the wrong
  // size leaves neither a lock nor a key file.
  if (!ParseDeviceEnrollment(ppkexchange::EncodeJSON(enrollment).view()) || kek.size() != kKeyBytes)
    return invalid();
  KIV_TRY(checkParent(devicePath));
  auto lock = lockStore(devicePath);
  if (!lock) return std::unexpected(lock.error());
  // Checked under the lock, so two initialisations cannot both find the path free. A key file left
  // without its store is enough to refuse.
  if (!absent(devicePath) || !absent(devicePath + ".key")) return invalid();

  auto receipt = jose::generateKey(jose::Curve::P384);
  if (!receipt) return invalid();
  auto pem = ppkexchange::PrivateKeyPEM(*receipt);
  if (!pem) return invalid();
  deviceState state{1, enrollment, std::move(*pem), kek};
  // Last check before anything is written: a state that readDevice would reject does not reach the
  // disk.
  if (!state.validate()) return invalid();

  auto raw = platform::randomBytes(kKeyBytes);
  if (!raw) return invalid();
  const SecretBytes storeKeyBytes(*raw);
  // The random bytes arrive in an ordinary string. They are copied into SecretBytes and the string
  // is wiped, so the key does not linger in it.
  platform::wipe(*raw);
  // The key file goes first. If the run stops between the two writes, a key without a store
  // remains, but not a store whose key was lost.
  KIV_TRY(createStoreKey(devicePath, storeKeyBytes));
  const SecretBytes text = ppkexchange::EncodeJSON(state);
  auto record = sealRecord(storeKeyBytes, kDeviceLabel, text.view());
  if (!record) return invalid();
  KIV_TRY(atomicPrivate(devicePath, *record, true));
  return state.metadata();
}

Result<deviceState> readDevice(const std::string& devicePath) {
  auto key = storeKey(devicePath);
  if (!key) return invalid();
  auto record = readPrivate(devicePath, kDeviceFileLimit);
  if (!record || record->size() < kNonceBytes) return invalid();
  auto plain = openRecord(*key, kDeviceLabel, *record);
  if (!plain) return invalid();
  deviceState state;
  // Successful decryption is not enough: the content must also pass validate, so callers receive a
  // state whose keys parse and whose KEK has 32 bytes.
  if (!ppkexchange::DecodeStrictJSON(plain->view(), &state) || !state.validate()) return invalid();
  return state;
}

Result<DeviceMetadata> DevicePublic(const std::string& devicePath) {
  auto state = readDevice(devicePath);
  if (!state) return std::unexpected(state.error());
  return state->metadata();
}

Result<Metadata> metadata(const ppkexchange::ReceiverState& state) {
  auto receipt = ppkexchange::ParsePrivateKeyPEM(state.ReceiptPrivateKeyPEM.view());
  if (!receipt) return invalid();
  auto pem = ppkexchange::PublicKeyPEM(*receipt);
  if (!pem) return invalid();
  return Metadata{1, state.Binding, state.EndpointID, state.IssuerID, *pem};
}

Result<Metadata> BindDevice(const std::string& receiverPath, const std::string& devicePath,
                            const Enrollment& enrollment) {
  KIV_TRY(checkParent(receiverPath));
  // The same conditions as in ParseEnrollment, repeated because a caller can pass an Enrollment
  // that it built itself.
  if (!enrollment.Binding.Validate() || !ValidKeyID(enrollment.Binding.KeyID) ||
      enrollment.EndpointID != enrollment.Binding.GatewayID)
    return invalid();
  auto device = readDevice(devicePath);
  if (!device) return std::unexpected(device.error());
  if (device->Enrollment.EndpointID != enrollment.EndpointID ||
      device->Enrollment.IssuerID != enrollment.IssuerID)
    return invalid();
  auto issuer = ppkexchange::ParsePublicKeyPEM(enrollment.IssuerPublicKeyPEM);
  auto deviceIssuer = ppkexchange::ParsePublicKeyPEM(device->Enrollment.IssuerPublicKeyPEM);
  // Compares the keys and not their PEM text, so a difference in line wrapping does not matter.
  if (!issuer || !deviceIssuer || !jose::samePublicKey(*issuer, *deviceIssuer)) return invalid();
  auto receipt = ppkexchange::ParsePrivateKeyPEM(device->ReceiptPrivateKeyPEM.view());
  if (!receipt) return invalid();
  auto state = ppkexchange::NewReceiver(enrollment.Binding, enrollment.EndpointID, enrollment.IssuerID,
                                        *issuer, *receipt, device->KEK);
  if (!state) return invalid();

  auto lock = lockStore(receiverPath);
  if (!lock) return std::unexpected(lock.error());
  // The receiver store must be new, as in DeviceInit. It gets its own random store key, so the
  // device's key file does not open it.
  if (!absent(receiverPath) || !absent(receiverPath + ".key")) return invalid();
  auto raw = platform::randomBytes(kKeyBytes);
  if (!raw) return invalid();
  const SecretBytes storeKeyBytes(*raw);
  platform::wipe(*raw);
  KIV_TRY(createStoreKey(receiverPath, storeKeyBytes));
  KIV_TRY(Store{receiverPath}.write(storeKeyBytes, true, *state));
  // Has to run before Clear, because the public receipt key is derived from the private key still
  // held in the state.
  auto m = metadata(*state);
  state->Clear();
  return m;
}

}  // namespace kiv::ppk
