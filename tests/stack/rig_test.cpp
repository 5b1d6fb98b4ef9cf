// The rig every program and test sets the stack up with (tools/rig): the
// requests' bytes, where the drivers come from, and that each slot client
// reaches the slot of the reader it was made for.
#include "tools/rig/rig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Where the modules come from, by the one rule: $VX7_DRIVER_DIR alone when
// set; an installed copy beside the handler or in lib/pcsc/drivers/serial
// beside the program's bin; a build tree's only through the file the build
// writes beside its programs. A place without the module says where it
// looked, and never falls back to a build folder.
TEST(Rig, DriversComeFromOnePlaceByTheRule) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vx7-drivers-" + std::to_string(getpid()));
  fs::remove_all(root);
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "module";
  };
  const fs::path env = root / "env", handler = root / "handler", prefix = root / "usr", build = root / "build";
  const fs::path serial = prefix / "lib/pcsc/drivers/serial";
  for (const fs::path& dir : {env, handler, serial})
    for (const char* m : {VX7_READER_MODULE, VX7_SAM_MODULE}) touch(dir / m);
  touch(build / "reader" / VX7_READER_MODULE);
  touch(build / "sam" / VX7_SAM_MODULE);
  fs::create_directories(build / "tools");
  std::ofstream(build / "tools" / rig::kBuildTreeDrivers)
      << VX7_READER_MODULE "=" << (build / "reader" / VX7_READER_MODULE).string() << "\n"
      << VX7_SAM_MODULE "=" << (build / "sam" / VX7_SAM_MODULE).string() << "\n";
  fs::create_directories(prefix / "bin");
  fs::create_directories(root / "empty");
  touch(root / "halfway" / VX7_READER_MODULE);  // a handler folder whose vx7sam.so is gone

  struct Case {
    const char* name;
    rig::DriverPlaces places;
    fs::path expected;  // the folder of both modules; empty: none found
  };
  const Case cases[] = {
      {"VX7_DRIVER_DIR first", {env, handler, (prefix / "bin").string()}, env},
      {"VX7_DRIVER_DIR alone, even when empty of them", {(root / "empty").string(), handler, build / "tools"}, {}},
      {"beside the handler", {"", handler, (prefix / "bin").string()}, handler},
      {"installed beside the program's bin", {"", "", (prefix / "bin").string()}, serial},
      {"the build tree's through its file", {"", "", (build / "tools").string()}, build},
      {"an installed handler without its module", {"", (root / "halfway").string(), (root / "empty").string()}, {}},
      {"a program outside both", {"", "", (root / "empty").string()}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig::Drivers d = rig::Drivers::Located(c.places);
    if (c.expected.empty()) {
      EXPECT_TRUE(d.reader.empty() || d.sam.empty());
      EXPECT_NE(d.missing.find(c.places.driverDir.empty() ? "set VX7_DRIVER_DIR" : "in VX7_DRIVER_DIR"),
                std::string::npos)
          << d.missing;
      EXPECT_EQ(d.missing.find((build / "reader").string()), std::string::npos) << d.missing;
      continue;
    }
    EXPECT_TRUE(d.missing.empty()) << d.missing;
    if (c.expected == build) {
      EXPECT_EQ(d.reader, (build / "reader" / VX7_READER_MODULE).string());
      EXPECT_EQ(d.sam, (build / "sam" / VX7_SAM_MODULE).string());
    } else {
      EXPECT_EQ(d.reader, (c.expected / VX7_READER_MODULE).string());
      EXPECT_EQ(d.sam, (c.expected / VX7_SAM_MODULE).string());
    }
  }
  fs::remove_all(root);
  // This test program runs from the build tree: the build's own modules.
  rig::DriverPlaces here = rig::DriverPlaces::OfThisProcess();
  here.driverDir.clear();
  rig::Drivers built = rig::Drivers::Located(here);
  EXPECT_TRUE(built.missing.empty()) << built.missing;
  EXPECT_TRUE(fs::is_regular_file(built.reader)) << built.reader;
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

// A module kept loaded from one system to the next (vx7 explore's workers)
// starts each system as a fresh load would. The reader driver numbers its
// readers from its own data: a reader still plugged when a system goes
// leaves its unit taken there, and the next system's first reader would get
// the next unit if that data came over.
TEST(Rig, AKeptModuleStartsEachSystemFresh) {
  rig::Drivers drivers = rig::Drivers::Located();
  std::string error;
  ASSERT_TRUE(rig::KeepLoaded(drivers.reader, &error)) << error;
  auto firstUnit = [&](vk::System::Options options) {
    options.echoViolations = false;  // the reader is left plugged on purpose
    rig::Rig rig(options, drivers);
    EXPECT_EQ(rig.LoadReaderDriver(), STATUS_SUCCESS);
    rig::Reader reader;
    EXPECT_EQ(rig.Plug(reader, 1, sim::ReaderConfig{}), STATUS_SUCCESS);
    auto links = rig.sys().SymbolicLinks();
    for (int unit = 0; unit < 4; ++unit)
      if (std::find(links.begin(), links.end(), VX7_READER_NAME_PREFIX + std::to_wstring(unit)) != links.end())
        return unit;
    return -1;
  };
  EXPECT_EQ(firstUnit({}), 0);
  EXPECT_EQ(firstUnit({}), 0);
  // The control: with the data left as the last system left it, the unit
  // that system's reader took is still taken.
  vk::System::Options stale;
  stale.moduleLoaded = [](void*) {};
  EXPECT_EQ(firstUnit(stale), 1);
  // The module stays kept for the rest of the process: leave its data as a
  // fresh load has it, every unit free, for the tests that follow.
  rig::Rig last({}, drivers);
  EXPECT_EQ(last.LoadReaderDriver(), STATUS_SUCCESS);
  last.UnloadDrivers();
}

}  // namespace
