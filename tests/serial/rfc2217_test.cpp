// The client side of the network serial port: what it makes of the server's
// byte stream, however the stream is cut into reads, and what it sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "vk/rfc2217_line.h"

namespace {

using vkt::Bytes;
using namespace vk::telnet;

struct Seen {
  Bytes data;
  std::vector<std::pair<int, int>> negotiations;
  Bytes modemStates;
};

Seen Decode(const Bytes& stream, std::size_t chunk) {
  Seen seen;
  vk::Rfc2217Decoder decoder({[&](std::uint8_t b) { seen.data.push_back(b); },
                              [&](std::uint8_t verb, std::uint8_t option) {
                                seen.negotiations.push_back({verb, option});
                              },
                              [&](std::uint8_t s) { seen.modemStates.push_back(s); }});
  for (std::size_t i = 0; i < stream.size(); i += chunk)
    decoder.Feed(stream.data() + i, std::min(chunk, stream.size() - i));
  return seen;
}

TEST(Rfc2217Decoder, SameEventsHoweverTheStreamIsCut) {
  struct Case {
    const char* what;
    Bytes stream;
    Bytes data;
    std::vector<std::pair<int, int>> negotiations;
    Bytes modemStates;
  };
  const Case cases[] = {
      {"data with a doubled IAC", {0x10, 0x02, kIac, kIac, 0x10, 0x03}, {0x10, 0x02, 0xFF, 0x10, 0x03}, {}, {}},
      {"negotiation between data",
       {0x41, kIac, kDo, kComPort, kIac, kWill, kBinary, 0x42},
       {0x41, 0x42},
       {{kDo, kComPort}, {kWill, kBinary}},
       {}},
      {"modem state", {kIac, kSb, kComPort, 107, 0x33, kIac, kSe, 0x60}, {0x60}, {}, {0x33}},
      {"modem state 0xFF escaped", {kIac, kSb, kComPort, 107, kIac, kIac, kIac, kSe}, {}, {}, {0xFF}},
      {"answers to settings are not modem states",
       {kIac, kSb, kComPort, 101, 0, 0, 0x4B, 0, kIac, kSe, kIac, kSb, kComPort, 105, 8, kIac, kSe},
       {},
       {},
       {}},
      {"another option's subnegotiation", {kIac, kSb, 24, 107, 0x30, kIac, kSe, 0x01}, {0x01}, {}, {}},
      {"an over-long subnegotiation is dropped whole",
       {kIac, kSb, kComPort, 107, 1, 2, 3, 4, 5, 6, 7, 8, kIac, kSe, 0x02},
       {0x02},
       {},
       {}},
      {"a subnegotiation broken off by a command",
       {kIac, kSb, kComPort, 107, 0x30, kIac, kWill, kBinary, 0x03},
       {0x03},
       {{kWill, kBinary}},
       {}},
      {"NOP and a stray command byte carry nothing", {kIac, 241, 0x04, kIac, 0x99, 0x05}, {0x04, 0x05}, {}, {}},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk = 1; chunk <= c.stream.size(); ++chunk) {
      Seen seen = Decode(c.stream, chunk);
      EXPECT_EQ(seen.data, c.data) << c.what << ", reads of " << chunk;
      EXPECT_EQ(seen.negotiations, c.negotiations) << c.what << ", reads of " << chunk;
      EXPECT_EQ(seen.modemStates, c.modemStates) << c.what << ", reads of " << chunk;
    }
  }
}

TEST(Rfc2217Encoder, EscapesDataAndValues) {
  EXPECT_EQ(vk::rfc2217::EscapeData(Bytes{0x01, 0xFF, 0x02}.data(), 3), (Bytes{0x01, 0xFF, 0xFF, 0x02}));
  EXPECT_EQ(vk::rfc2217::BaudRate(38400), (Bytes{kIac, kSb, kComPort, 1, 0x00, 0x00, 0x96, 0x00, kIac, kSe}));
  // A value byte of 0xFF is doubled inside the subnegotiation.
  EXPECT_EQ(vk::rfc2217::Command(kSetModemStateMask, {0xFF}), (Bytes{kIac, kSb, kComPort, 11, 0xFF, 0xFF, kIac, kSe}));
}

TEST(Rfc2217Address, OnlyTheSchemeWithHostAndNumericPort) {
  struct Case {
    const char* device;
    bool ok;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"rfc2217://127.0.0.1:4000", true, "127.0.0.1", "4000"},
      {"rfc2217://localhost:4000/", true, "localhost", "4000"},
      {"rfc2217://[::1]:4000", true, "::1", "4000"},
      {"rfc2217://127.0.0.1", false, "", ""},
      {"rfc2217://:4000", false, "", ""},
      {"rfc2217://host:40a0", false, "", ""},
      {"rfc2217://host:", false, "", ""},
      {"/dev/pts/3", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string host, port;
    EXPECT_EQ(vk::rfc2217::ParseAddress(c.device, &host, &port), c.ok) << c.device;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.device;
      EXPECT_EQ(port, c.port) << c.device;
    }
  }
}

}  // namespace
