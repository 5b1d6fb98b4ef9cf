// The rig every program and test sets the stack up with (tools/rig): the
// requests' bytes, where the drivers come from, and that each slot client
// reaches the slot of the reader it was made for.
#include "tools/rig/rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "reader/interface.h"
#include "sim/reader.h"
#include "support/testing.h"

namespace {

using rig::Bytes;

// The device controls' buffers, byte for byte: what the driver and the smart
// card library read them as (little-endian ULONGs, the transmit header of 8
// bytes, the SAM access device's index byte first).
TEST(Rig, EncodesEachControlsBuffers) {
  struct Case {
    const char* name;
    rig::Call call;
    ULONG code;
    Bytes input;
    ULONG outputLength;
  };
  const Case cases[] = {
      {"power", rig::ioctl::Power(SCARD_WARM_RESET), IOCTL_SMARTCARD_POWER, {2, 0, 0, 0}, 64},
      {"power down", rig::ioctl::Power(SCARD_POWER_DOWN, 0), IOCTL_SMARTCARD_POWER, {0, 0, 0, 0}, 0},
      {"protocol",
       rig::ioctl::SetProtocol(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1),
       IOCTL_SMARTCARD_SET_PROTOCOL,
       {3, 0, 0, 0},
       4},
      {"transmit",
       rig::ioctl::Transmit(SCARD_PROTOCOL_T1, {0x00, 0x84, 0x00, 0x00, 0x08}, 300),
       IOCTL_SMARTCARD_TRANSMIT,
       {2, 0, 0, 0, 8, 0, 0, 0, 0x00, 0x84, 0x00, 0x00, 0x08},
       300},
      {"attribute",
       rig::ioctl::GetAttribute(SCARD_ATTR_VENDOR_NAME, 32),
       IOCTL_SMARTCARD_GET_ATTRIBUTE,
       {0x00, 0x01, 0x01, 0x00},
       32},
      {"state", rig::ioctl::GetState(), IOCTL_SMARTCARD_GET_STATE, {}, 4},
      {"present", rig::ioctl::IsPresent(), IOCTL_SMARTCARD_IS_PRESENT, {}, 0},
      {"absent", rig::ioctl::IsAbsent(), IOCTL_SMARTCARD_IS_ABSENT, {}, 0},
      {"memory card",
       rig::ioctl::MemTransmit({0x01, 0x00, 0x00, 0x10}, 64),
       IOCTL_SMARTCARD_MRV_MEM_TRANSMIT,
       {0x01, 0x00, 0x00, 0x10},
       64},
      {"reader type", rig::ioctl::GetReaderType(), IOCTL_SMARTCARD_GET_READER_TYPE, {}, 16},
      {"rate", rig::ioctl::SetBaudRate(rig::RateCode(9600)), IOCTL_SMARTCARD_SET_BAUD_RATE, {0x80, 0x00, 0x03}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call.code, c.code);
    EXPECT_EQ(c.call.input, c.input);
    EXPECT_EQ(c.call.outputLength, c.outputLength);
  }
  EXPECT_EQ(rig::SamInput(3, {2, 0, 0, 0}), (Bytes{3, 2, 0, 0, 0}));
  EXPECT_EQ(rig::SamInput(0, {}), (Bytes{0}));
  for (ULONG rate : {38400u, 19200u, 9600u, 4800u, 2400u, 1200u})
    EXPECT_EQ(Vx7RateOfCode[rig::RateCode(rate) - 1], rate);
  EXPECT_EQ(rig::RateCode(115200), 0);
  EXPECT_EQ(rig::UlongOf({0x04, 0x03, 0x02, 0x01, 0xFF}), ULONG(0x01020304));
  EXPECT_FALSE(rig::UlongOf({1, 2, 3}).has_value());
  EXPECT_EQ(rig::ResponseOf({2, 0, 0, 0, 8, 0, 0, 0, 0x90, 0x00}), (Bytes{0x90, 0x00}));
  EXPECT_TRUE(rig::ResponseOf({2, 0, 0, 0, 8, 0, 0, 0}).empty());
}

// $VX7_DRIVER_DIR names the folder of both modules whenever it is set; a
// program that is not installed otherwise gets the build tree's.
TEST(Rig, DriversComeFromVx7DriverDirElseTheBuildTree) {
  const char* was = std::getenv("VX7_DRIVER_DIR");
  std::string saved = was ? was : "";
  setenv("VX7_DRIVER_DIR", "/opt/drivers", 1);
  rig::Drivers set = rig::Drivers::Located();
  EXPECT_EQ(set.reader, "/opt/drivers/" VX7_READER_MODULE);
  EXPECT_EQ(set.sam, "/opt/drivers/" VX7_SAM_MODULE);
  setenv("VX7_DRIVER_DIR", "", 1);  // empty: as if unset
  EXPECT_EQ(rig::LocateDriver(VX7_READER_MODULE, "/build/reader/vx7rd.so"), "/build/reader/vx7rd.so");
  if (was) setenv("VX7_DRIVER_DIR", saved.c_str(), 1);
  else unsetenv("VX7_DRIVER_DIR");
}

// Two readers on ports 1 and 2 with different cards: each handle, each
// SAM-device index and each reader's own SAM slot reach that reader, and a
// stopped reader (its interface disabled) cannot be opened.
TEST(Rig, EachSlotClientReachesItsOwnReader) {
  vk::System::Options options;
  options.seed = vkt::Seed();
  rig::Rig rig(options);
  ASSERT_EQ(rig.LoadReaderDriver(), STATUS_SUCCESS);
  rig::Reader readers[2];
  for (int i = 0; i < 2; ++i) {
    sim::ReaderConfig config;
    config.userCard = i == 0 ? sim::MakeT1Card() : sim::MakeT0Card();
    config.sam = sim::MakeSam(std::uint64_t(10 + i));
    config.seed = vkt::Seed();
    ASSERT_EQ(rig.Plug(readers[i], unsigned(i + 1), config), STATUS_SUCCESS);
  }
  ASSERT_EQ(rig.LoadSamDriver(), STATUS_SUCCESS);
  auto atrOf = [&](int reader, int slot) {
    return std::static_pointer_cast<sim::ProcessorCard>(readers[reader].sim->CardIn(slot))->Atr();
  };
  ASSERT_TRUE(rig.sys().Run([&] {
    PFILE_OBJECT sam = nullptr;
    ASSERT_EQ(rig.OpenSam(&sam), STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE("reader " + std::to_string(i));
      PFILE_OBJECT file = nullptr;
      ASSERT_EQ(rig.OpenReader(readers[i], &file), STATUS_SUCCESS);
      auto card = rig.CardSlot(file).Power(SCARD_COLD_RESET);
      EXPECT_EQ(card->status, STATUS_SUCCESS);
      EXPECT_EQ(card->output, atrOf(i, 0));
      auto own = rig.SamSlotOfReader(file).Power(SCARD_COLD_RESET);
      EXPECT_EQ(own->status, STATUS_SUCCESS);
      EXPECT_EQ(own->output, atrOf(i, 1));
      rig::Slot through = rig.SamSlot(sam, std::uint8_t(i));
      EXPECT_EQ(rig::UlongOf(through.GetAttribute(SCARD_ATTR_DEVICE_UNIT, 4)->output), ULONG(i));
      auto selected = through.SetProtocol(SCARD_PROTOCOL_T0);
      EXPECT_EQ(selected->status, STATUS_SUCCESS);
      auto challenge = through.Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08});
      EXPECT_EQ(challenge->status, STATUS_SUCCESS);
      Bytes response = rig::ResponseOf(challenge->output);
      ASSERT_EQ(response.size(), 10u);
      EXPECT_EQ(response[8], 0x90);
      rig.sys().Close(file);
    }
    rig.sys().Close(sam);
  }));
  rig.UnloadSamDriver();
  ASSERT_EQ(rig.sys().Pnp(readers[1].pdo(), IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
  ASSERT_EQ(rig.sys().Pnp(readers[1].pdo(), IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
  EXPECT_FALSE(rig.ReaderInterface(readers[1].pdo()).has_value());
  EXPECT_TRUE(rig.ReaderInterface(readers[0].pdo()).has_value());
  rig.sys().Run([&] {
    PFILE_OBJECT file = nullptr;
    EXPECT_EQ(rig.OpenReader(readers[1], &file), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(file, nullptr);
  });

  rig.RemoveReaders();
  for (auto& r : readers) EXPECT_EQ(r.fdo(), nullptr);
  rig.UnloadDrivers();
  rig.sys().CheckTeardown();
  for (const auto& v : rig.sys().Violations())
    ADD_FAILURE() << "verifier: " << vk::RuleName(v.rule) << ": " << v.message;
}

}  // namespace
