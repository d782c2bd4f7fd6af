#pragma once
// The appliance's endpoint identity towards the PPK issuer and its enrollment:
// device initialisation from the issuer's public device enrollment and a KEK
// (a fresh P-384 receipt key, the encrypted device store), and binding an
// approved enrollment into a new receiver store. Inputs are read strictly;
// outputs are the public metadata.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/crypto.h"
#include "ppk/files_linux.h"
#include "ppkexchange/codec.h"
#include "ppkexchange/receiver.h"

namespace kiv::ppk {

struct DeviceEnrollment {
  std::string EndpointID;          // endpointId
  std::string IssuerID;            // issuerId
  std::string IssuerPublicKeyPEM;  // issuerPublicKeyPem
};

struct DeviceMetadata {
  std::int64_t Version = 1;
  std::string EndpointID;
  std::string IssuerID;
  std::string ReceiptPublicKeyPEM;  // receiptPublicKeyPem
};

struct Enrollment {
  ppkexchange::Binding Binding;
  std::string EndpointID;
  std::string IssuerID;
  std::string IssuerPublicKeyPEM;
};

struct Metadata {
  std::int64_t Version = 1;
  ppkexchange::Binding Binding;
  std::string EndpointID;
  std::string IssuerID;
  std::string ReceiptPublicKeyPEM;
};

// The plaintext of the device store.
struct deviceState {
  std::int64_t Version = 0;
  DeviceEnrollment Enrollment;
  platform::SecretBytes ReceiptPrivateKeyPEM;
  platform::SecretBytes KEK;

  Status validate() const;
  Result<DeviceMetadata> metadata() const;
  void clear();
};

void strictFields(DeviceEnrollment& v, ppkexchange::StrictFields& f);
void strictFields(DeviceMetadata& v, ppkexchange::StrictFields& f);
void strictFields(Enrollment& v, ppkexchange::StrictFields& f);
void strictFields(Metadata& v, ppkexchange::StrictFields& f);
void strictFields(deviceState& v, ppkexchange::StrictFields& f);

Result<DeviceEnrollment> ParseDeviceEnrollment(std::string_view bytes);
Result<Enrollment> ParseEnrollment(std::string_view bytes);

Result<DeviceMetadata> DeviceInit(const std::string& devicePath, const DeviceEnrollment& enrollment,
                                  const platform::SecretBytes& kek);
Result<deviceState> readDevice(const std::string& devicePath);
Result<DeviceMetadata> DevicePublic(const std::string& devicePath);
Result<Metadata> BindDevice(const std::string& receiverPath, const std::string& devicePath,
                            const Enrollment& enrollment);
Result<Metadata> metadata(const ppkexchange::ReceiverState& state);

inline constexpr std::size_t kDeviceFileLimit = 16384;

}  // namespace kiv::ppk
