#pragma once
// For tests only: the console store at its fixed path (inside the sandbox's own
// /var/lib), with one account of each kind. Every password account carries the
// hash of kConsolePassword, so a refusal can only come from the account's state.
// The hash is written out here (derived once outside the tests) because each
// derivation is slow under the sanitizers.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/encoding.h"
#include "vpnusers/pam.h"
#include "vpnusers/store.h"
#include "vpnusers/store_file.h"

namespace kiv::vpnusers::testing {

inline constexpr std::string_view kConsolePassword{"alice's password"};

// alice: enabled "tls-password"; bob: the same, disabled; carl: certificate
// only; dora: enabled "ikev2-password" only.
inline void provisionConsoleStore() {
  ASSERT_EQ(::mkdir("/var/lib/kiv-vpn", 0700), 0);
  Record alice;
  alice.username = "alice";
  alice.enabled = true;
  alice.protocols = {"tls-password"};
  alice.revision = 1;
  alice.salt = "000102030405060708090a0b0c0d0e0f";
  alice.hash = "58dd1321092dabdd6b76656f270b8a0373cd5e15ccb3a193922729ebc0e2fd5c";
  alice.iterations = kIterations;
  Record bob = alice, carl, dora = alice;
  bob.username = "bob";
  bob.enabled = false;
  carl.username = "carl";
  carl.enabled = true;
  carl.protocols = {"tls-certificate"};
  carl.revision = 1;
  dora.username = "dora";
  dora.protocols = {"ikev2-password"};
  dora.ntHash = platform::hexEncode(std::string(16, 'n'));
  Disk disk;
  disk.format = 1;
  disk.revision = 1;
  disk.users = {alice, bob, carl, dora};
  ASSERT_TRUE(writeStore(std::string(kConsoleStore), disk));
}

}  // namespace kiv::vpnusers::testing
