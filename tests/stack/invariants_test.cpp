// The reader driver's assertions of its own bookkeeping (NT_ASSERTMSG where
// it changes): each invariant, broken on purpose in the records of a running
// reader, is reported by the verifier as ASSERTION_FAILED with its text, the
// expression and where it stands. Card tracking's own is in
// reader_units/tracking_test.cpp.
#include <functional>

#include "stack_fixture.h"

namespace {

struct Broken {
  const char* name;
  const char* invariant;  // the assertion's message
  // Breaks the invariant in the records (called in a system thread), and
  // puts the records right once the request went through.
  std::function<void(PDEVICE_EXTENSION)> breakIt, mend;
  ULONG code;  // the request that meets the broken records
};

const Broken kBroken[] = {
    // A leave without its enter: IoCount below the requests inside.
    {"IoCountBelowTheRequestsInside", "IoCount counts the requests inside the gate",
     [](PDEVICE_EXTENSION de) { de->IoCount = -1; }, [](PDEVICE_EXTENSION de) { de->IoCount = 0; },
     IOCTL_SMARTCARD_GET_STATE},
    // A gate closed while a request was inside: the next request is let in
    // beside it at a closed gate.
    {"RequestInsideAClosedGate", "no request inside a closed gate",
     [](PDEVICE_EXTENSION de) {
       de->IoCount = 1;
       KeClearEvent(&de->ReadyEvent);
     },
     [](PDEVICE_EXTENSION de) {
       de->IoCount = 0;
       KeSetEvent(&de->ReadyEvent, IO_NO_INCREMENT, FALSE);
     },
     IOCTL_SMARTCARD_GET_STATE},
    // ReaderBusy left set after a callback: the next callback finds it set
    // on entering the envelope.
    {"ReaderBusyOutsideTheEnvelope", "ReaderBusy only inside the callback envelope",
     [](PDEVICE_EXTENSION de) { de->SmartcardExtension.ReaderExtension->ReaderBusy = TRUE; }, [](PDEVICE_EXTENSION) {},
     IOCTL_SMARTCARD_POWER},
};

class Invariant : public vkt::Stack, public ::testing::WithParamInterface<Broken> {};

TEST_P(Invariant, BrokenIsReportedByName) {
  const Broken& b = GetParam();
  auto& r = Plug();
  ASSERT_TRUE(sys().Run([&] {
    PFILE_OBJECT file = Open(r);
    ASSERT_EQ(Control(file, IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
    EXPECT_TRUE(sys().Violations().empty());
    b.breakIt(r.de());
    Control(file, b.code, b.code == IOCTL_SMARTCARD_POWER ? Ulong(SCARD_COLD_RESET) : vkt::Bytes(), 64);
    b.mend(r.de());
  }));
  auto reports = sys().TakeViolations(vk::Rule::AssertionFailed);
  ASSERT_FALSE(reports.empty());
  for (auto& report : reports) {
    EXPECT_EQ(report.message.rfind(std::string(b.invariant) + ": ", 0), 0u) << report.message;
    EXPECT_NE(report.message.find(" is false at "), std::string::npos) << report.message;
  }
}

INSTANTIATE_TEST_SUITE_P(Reader, Invariant, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<Broken>& info) { return std::string(info.param.name); });

}  // namespace
