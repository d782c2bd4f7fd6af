/*
 * Drives interfaceHardware against a throwaway sysfs tree on disk, so the PCI, DMI and VMware
 * cases need no such hardware. The fixture lays down the machine names and an empty PCI device
 * directory; a test then adds links and attribute files and compares the record, or its JSON, with
 * what it expects. The device links are real symlinks, so the tests also settle which link targets
 * count as a device inside the tree.
 */
#include "hostnetwork/interface_hardware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "kivtest/tempdir.h"

namespace kiv::hostnetwork {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;

// Relative to the sysfs root; the last component is what the tests expect back as pciAddress.
const std::string kPCI = "devices/pci0000:00/0000:00:03.0";

// A sysfs tree below <tree>/sys with the machine's DMI names and no interfaces.
class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: the directories below, and later the links, are built from root.
    root = tree.path("sys");
    fs::create_directories(root + "/class/dmi/id");
    fs::create_directories(root + "/class/net");
    fs::create_directories(root + "/" + kPCI);
    // Exists so that the driver link resolves; its last component is the driver name expected in
    // the record.
    fs::create_directories(root + "/bus/pci/drivers/e1000");
    dmi("QEMU\n", "Standard PC (Q35 + ICH9, 2009)\n");
  }

  void dmi(const std::string& vendor, const std::string& product) {
    tree.write("sys/class/dmi/id/sys_vendor", vendor, 0444);
    tree.write("sys/class/dmi/id/product_name", product, 0444);
  }

  // class/net/<name>/device pointing at `target` (relative to the interface's directory).
  void link(const std::string& name, const std::string& target) {
    // The link is made inside this directory, so it has to exist first. A failed ASSERT below ends
    // only this helper, not the calling test.
    fs::create_directories(root + "/class/net/" + name);
    ASSERT_EQ(::symlink(target.c_str(), (root + "/class/net/" + name + "/device").c_str()), 0);
  }

  // The PCI device with its attributes and driver, linked as eth0.
  void pciDevice() {
    tree.write("sys/" + kPCI + "/vendor", "0x8086\n", 0444);
    tree.write("sys/" + kPCI + "/device", "0x100e\n", 0444);
    // A relative target is resolved from the directory holding the link: three steps up from
    // devices/pci0000:00/0000:00:03.0 is the sysfs root. The same count holds for class/net/eth0
    // below.
    ASSERT_EQ(::symlink("../../../bus/pci/drivers/e1000", (root + "/" + kPCI + "/driver").c_str()),
              0);
    link("eth0", "../../../" + kPCI);
  }

  void attribute(const std::string& name, const std::string& content) {
    tree.write("sys/" + kPCI + "/" + name, content, 0444);
  }

  kivtest::TempTree tree;
  std::string root;
};

TEST_F(FakeSysfs, APCIAdapterGivesEveryDeviceMember) {
  pciDevice();
  // Both trailing newlines must go. On this QEMU machine the label is reported as text only, with
  // no VMware adapter number beside it.
  attribute("label", "Onboard LAN\n\n");
  const auto h = interfaceHardware(root, "eth0");
  EXPECT_EQ(json::encode(toValue(h)),
            R"j({"manufacturer":"QEMU","product":"Standard PC (Q35 + ICH9, 2009)",)j"
            R"j("pciAddress":"0000:00:03.0","driver":"e1000","pciVendor":"0x8086",)j"
            R"j("pciDevice":"0x100e","firmwareLabel":"Onboard LAN"})j");
}

TEST_F(FakeSysfs, WithoutAPCIDeviceOnlyTheMachineIsNamed) {
  // The path runs through a PCI address, 0000:00:14.0, but ends in 1-1:1.0. The controller above
  // the USB adapter must not be reported as the adapter itself.
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
  fs::create_directories(root + "/" + usb);
  link("usb0", "../../../" + usb);
  fs::create_directories(tree.path("outside/0000:00:05.0"));
  // Four steps up from sys/class/net/eth9 leaves sys. The target exists and is named like a PCI
  // device, so only its place outside the root can rule it out.
  link("eth9", "../../../../outside/0000:00:05.0");
  link("eth8", tree.path("outside/0000:00:05.0"));  // absolute, also outside
  // Well formed and inside the tree, but no such device directory exists.
  link("dangling", "../../../devices/pci0000:00/0000:00:09.0");
  fs::create_directories(root + "/class/net/veth0");  // virtual: no device link

  InterfaceHardware machine;
  machine.manufacturer = "QEMU";
  machine.product = "Standard PC (Q35 + ICH9, 2009)";
  for (const char* name : {"usb0", "eth9", "eth8", "dangling", "veth0", "missing"})
    EXPECT_EQ(interfaceHardware(root, name), machine) << name;
}

TEST_F(FakeSysfs, ANameOutsideThePatternGivesTheEmptyRecord) {
  pciDevice();
  // A leading digit, nothing, two paths, and 16 characters where Linux allows 15. Joined
  // unchecked, eth0/../eth0 would reach the real eth0 entry. A refused name loses even the
  // machine's maker and model, unlike an interface without a device.
  for (const char* name : {"0eth", "", "../eth0", "eth0/../eth0", "abcdefghijklmnop"}) {
    const auto h = interfaceHardware(root, name);
    EXPECT_EQ(json::encode(toValue(h)), "{}") << name;
  }
}

TEST_F(FakeSysfs, UntrustedAttributeTextIsLeftOut) {
  pciDevice();
  struct Case {
    std::string label;
    std::string want;
  };
  // The 256-byte limit counts trimmed text: 256 letters and a newline pass, and 4001 bytes that
  // trim to "x" pass too.
  const std::vector<Case> cases = {
      {std::string(300, 'L'), ""},
      {std::string(256, 'L') + "\n", std::string(256, 'L')},
      {"Port\t1", ""},
      {"Port\xe2\x80\x8b"
       "1",
       ""},  // U+200B ZERO WIDTH SPACE (format)
      {"Port\xc2\x85"
       "1",
       ""},  // U+0085 (control)
      {"  Port 1 \r\n\n", "Port 1"},
      {"\xc2\xa0Port\xe3\x80\x80", "Port"},  // Unicode blanks are trimmed
      {"Port \xff", "Port \xff"},            // a stray byte is neither
      {std::string(4097, ' '), ""},          // more than 4096 bytes read
      {std::string(4000, ' ') + "x", "x"},
  };
  for (const auto& c : cases) {
    attribute("label", c.label);
    EXPECT_EQ(interfaceHardware(root, "eth0").firmwareLabel, c.want) << c.label.substr(0, 40);
  }
  EXPECT_EQ(readAttribute(root + "/" + kPCI + "/absent"), "");
}

TEST_F(FakeSysfs, VMwareAdapterNumber) {
  pciDevice();
  struct Case {
    std::string vendor;
    std::optional<std::string> label;
    std::optional<std::string> acpiIndex;
    std::string adapter;
    std::string source;
  };
  // The adapter number sits in the top byte of the 32-bit index: 3 << 24 is 50331648 and reads as
  // 3. The 17 in top4 sets low bits, which must not change the 4.
  const std::string top3 = std::to_string(3u << 24), top5 = std::to_string(5u << 24),
                    top4 = std::to_string((4u << 24) | 17);
  // Labels count from zero, so Ethernet2 is adapter 3. When label and index both give a number
  // they must agree: 3 with 3 is taken, 3 with 5 gives nothing. Ethernet255 is out of range and
  // counts as no label, which lets the index decide.
  const std::vector<Case> cases = {
      {"VMware, Inc.", "Ethernet2", top3, "Network Adapter 3", "firmware-label"},
      {"VMware, Inc.", "Ethernet2", top5, "", ""},
      {"VMware, Inc.", std::nullopt, top4, "Network Adapter 4", "acpi-index"},
      {"VMware, Inc.", "ethernet0", std::nullopt, "Network Adapter 1", "firmware-label"},
      {"vmware", "ETHERNET254", std::nullopt, "Network Adapter 255", "firmware-label"},
      {"VMware, Inc.", "Ethernet255", std::nullopt, "", ""},
      {"VMware, Inc.", "Ethernet255", top4, "Network Adapter 4", "acpi-index"},
      {"VMware, Inc.", "Ethernet1000", "not a number", "", ""},
      {"VMware, Inc.", std::nullopt, "4294967296", "", ""},  // beyond 32 bits
      {"QEMU", "Ethernet2", top3, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vendor + " " + c.label.value_or("-") + " " + c.acpiIndex.value_or("-"));
    dmi(c.vendor + "\n", "VMware7,1\n");
    if (c.vendor == "QEMU") dmi("QEMU\n", "Standard PC\n");
    ::unlink((root + "/" + kPCI + "/label").c_str());
    ::unlink((root + "/" + kPCI + "/acpi_index").c_str());
    // The previous case's files were just unlinked, so a case without a label or index finds none
    // instead of a leftover.
    if (c.label) attribute("label", *c.label + "\n");
    if (c.acpiIndex) attribute("acpi_index", *c.acpiIndex + "\n");
    const auto h = interfaceHardware(root, "eth0");
    EXPECT_EQ(h.vmwareAdapter, c.adapter);
    EXPECT_EQ(h.mappingSource, c.source);
    // Holds in each case: failing to find an adapter number does not cost the record its PCI
    // identity.
    EXPECT_EQ(h.pciAddress, "0000:00:03.0");
  }
}

}  // namespace
}  // namespace kiv::hostnetwork
