// Device names as the device lines' factory reads them.
#include "vk/device_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A network serial port's name: the scheme, a host (an IPv6 address with or
// without brackets) and a numeric port; every other name is a device path.
TEST(DeviceName, NetworkPortsOnlyWithSchemeHostAndNumericPort) {
  struct Case {
    const char* device;
    bool network;  // read as a network serial port (a malformed one is refused when opened)
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:4000", true, true, "127.0.0.1", "4000"},
      {"rfc2217://localhost:4000/", true, true, "localhost", "4000"},
      {"rfc2217://localhost:4000//", true, true, "localhost", "4000"},
      {"rfc2217://[::1]:4000", true, true, "::1", "4000"},
      {"rfc2217://::1:4000", true, true, "::1", "4000"},
      {"rfc2217://127.0.0.1", true, false, "", ""},
      {"rfc2217://:4000", true, false, "", ""},
      {"rfc2217://host:40a0", true, false, "", ""},
      {"rfc2217://host:", true, false, "", ""},
      {"rfc2217://host:4000/x", true, false, "", ""},
      {"rfc2217:/host:4000", false, false, "", ""},
      {"/dev/pts/3", false, false, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vk::IsNetworkPort(c.device), c.network) << c.device;
    std::string host, port;
    EXPECT_EQ(vk::rfc2217::ParseAddress(c.device, &host, &port), c.ok) << c.device;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.device;
      EXPECT_EQ(port, c.port) << c.device;
    }
  }
}

}  // namespace
