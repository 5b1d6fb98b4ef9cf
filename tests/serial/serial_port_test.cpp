// The serial port driver and its line, driven by plain requests.
#include <cstring>

#include "support/testing.h"

namespace {

using vk::kMillisecond;
using vk::kSecond;

class SerialPortTest : public vkt::SystemTest {
 protected:
  void SetUp() override {
    SystemTest::SetUp();
    port = &sys().AddSerialPort(1);
    peer = std::make_unique<vkt::ScriptedPeer>(*port);
  }
  void TearDown() override {
    peer.reset();
    SystemTest::TearDown();
  }
  PDEVICE_OBJECT dev() { return port->Device(); }

  NTSTATUS Control(ULONG code, ULONG value) { return vkt::SendIoControl(dev(), code, &value, 4, nullptr, 0); }
  NTSTATUS Control(ULONG code) { return vkt::SendIoControl(dev(), code, nullptr, 0, nullptr, 0); }

  void Open(ULONG rate = 9600) {
    PIRP irp = IoAllocateIrp(dev()->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CREATE;
    EXPECT_EQ(IofCallDriver(dev(), irp), STATUS_SUCCESS);
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_BAUD_RATE, rate), STATUS_SUCCESS);
  }
  void Close() {
    PIRP irp = IoAllocateIrp(dev()->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CLOSE;
    IofCallDriver(dev(), irp);
  }

  // A read or write as the reader driver sends it: a buffered request
  // relabelled as IRP_MJ_READ or IRP_MJ_WRITE.
  NTSTATUS Transfer(UCHAR major, std::uint8_t* buffer, ULONG length, ULONG_PTR* information = nullptr) {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    bool read = major == IRP_MJ_READ;
    PIRP irp = IoBuildDeviceIoControlRequest(SCARD_CTL_CODE_TEST, dev(), read ? nullptr : buffer, read ? 0 : length,
                                             read ? buffer : nullptr, read ? length : 0, FALSE, &event, &iosb);
    auto* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->Parameters.Read.Length = length;
    next->Parameters.Read.ByteOffset.QuadPart = 0;
    NTSTATUS status = IofCallDriver(dev(), irp);
    if (status == STATUS_PENDING) {
      KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
      status = iosb.Status;
    }
    if (information) *information = iosb.Information;
    return status;
  }
  static constexpr ULONG SCARD_CTL_CODE_TEST = CTL_CODE(0x31, 1000, METHOD_BUFFERED, 0);

  ULONG CommStatusInQueue() {
    SERIAL_STATUS status{};
    vkt::SendIoControl(dev(), IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status);
    return status.AmountInInQueue;
  }

  vk::SerialPort* port = nullptr;
  std::unique_ptr<vkt::ScriptedPeer> peer;
};

TEST_F(SerialPortTest, CharactersTakeTheirBitTimesAndAreGarbledAtAnotherRate) {
  ASSERT_TRUE(sys().Run([&] {
    Open(9600);
    port->SetRate(9600);
    std::uint8_t frame[3] = {0x10, 0x02, 0x55};
    vk::Nanos start = sys().Now();
    EXPECT_EQ(Transfer(IRP_MJ_WRITE, frame, 3), STATUS_SUCCESS);
    ASSERT_EQ(peer->received.size(), 3u);
    EXPECT_EQ(peer->Bytes(), vkt::Bytes({0x10, 0x02, 0x55}));
    EXPECT_EQ(peer->received[2].time - start, 3 * vk::CharacterTime(9600));  // write completes as the last bit leaves
    EXPECT_FALSE(peer->received[0].garbled);

    port->SetRate(19200);
    EXPECT_EQ(Transfer(IRP_MJ_WRITE, frame, 1), STATUS_SUCCESS);
    EXPECT_TRUE(peer->received.back().garbled);
    EXPECT_NE(peer->received.back().byte, 0x10);

    // Far end to host: queued bytes arrive one character time apart.
    port->SetRate(9600);
    peer->Send(vkt::Bytes({1, 2, 3, 4, 5}));
    LARGE_INTEGER wait;
    wait.QuadPart = -10 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(CommStatusInQueue(), 5u);
    std::uint8_t in[5] = {};
    ULONG_PTR got = 0;
    EXPECT_EQ(Transfer(IRP_MJ_READ, in, 5, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(in, in + 5), vkt::Bytes({1, 2, 3, 4, 5}));
    Close();
  }));
}

TEST_F(SerialPortTest, OneWaitMaskOneWaitAndANewMaskEndsThePendingWait) {
  ASSERT_TRUE(sys().Run([&] {
    Open();
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_CTS | SERIAL_EV_DSR), STATUS_SUCCESS);
    ULONG events = 0xFFFF;
    NTSTATUS waitStatus = STATUS_PENDING;
    sys().CreateThread(
        "waiter", [&] { waitStatus = vkt::SendIoControl(dev(), IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4); });
    LARGE_INTEGER step;
    step.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_TRUE(port->WaitPending());
    ULONG second = 0;
    EXPECT_EQ(vkt::SendIoControl(dev(), IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &second, 4), STATUS_INVALID_PARAMETER);

    port->SetModemLines(true, true);
    KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_EQ(waitStatus, STATUS_SUCCESS);
    EXPECT_EQ(events, ULONG(SERIAL_EV_CTS | SERIAL_EV_DSR));
    ULONG modem = 0;
    vkt::SendIoControl(dev(), IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &modem, 4);
    EXPECT_EQ(modem, ULONG(SERIAL_CTS_STATE | SERIAL_DSR_STATE));

    waitStatus = STATUS_PENDING;
    events = 0xFFFF;
    sys().CreateThread(
        "waiter", [&] { waitStatus = vkt::SendIoControl(dev(), IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4); });
    KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    KeDelayExecutionThread(KernelMode, FALSE, &step);
    EXPECT_EQ(waitStatus, STATUS_SUCCESS);
    EXPECT_EQ(events, 0u);

    // Events since the mask was set are kept: a wait after them returns at once.
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
    std::uint8_t byte = 0x41;
    Transfer(IRP_MJ_WRITE, &byte, 1);
    EXPECT_EQ(vkt::SendIoControl(dev(), IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, &events, 4), STATUS_SUCCESS);
    EXPECT_EQ(events, ULONG(SERIAL_EV_TXEMPTY));
    Close();
  }));
}

// The completion of a wait of the caller's own: notes it and frees it.
NTSTATUS FreeOwnWait(PDEVICE_OBJECT, PIRP irp, PVOID done) {
  *static_cast<bool*>(done) = true;
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
// A WAIT_ON_MASK of the caller's own, which its completion frees.
PIRP OwnWait(PDEVICE_OBJECT device, ULONG* events, bool* done) {
  PIRP wait = IoAllocateIrp(device->StackSize, FALSE);
  auto* next = IoGetNextIrpStackLocation(wait);
  next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_SERIAL_WAIT_ON_MASK;
  next->Parameters.DeviceIoControl.OutputBufferLength = sizeof *events;
  wait->AssociatedIrp.SystemBuffer = events;
  IoSetCompletionRoutine(wait, FreeOwnWait, done, TRUE, TRUE, TRUE);
  return wait;
}
VOID CtsRises(PKDPC, PVOID port, PVOID, PVOID) { static_cast<vk::SerialPort*>(port)->SetModemLines(true, true); }

// Races of a pending wait with a line event on another processor (a CTS
// rise queued as a DPC, run where the thread is preempted at a spin lock):
// - a new mask set while the event completes and frees the wait: the port
//   looks the wait up under the lock, so it finds none rather than the freed
//   request;
// - the event falling between the wait's look at the history and its pend:
//   it ends the wait at once, as a real port looks and pends under one lock.
// Either way the wait ends with the event and none is left pending.
struct WaitRace {
  const char* name;
  bool waitFirst;  // the wait is pending before the event is queued
};

void PrintTo(const WaitRace& race, std::ostream* os) { *os << race.name; }

class WaitRaceTest : public SerialPortTest, public ::testing::WithParamInterface<WaitRace> {};

TEST_P(WaitRaceTest, EndsWithTheEventAndLeavesNoWaitBehind) {
  const WaitRace& race = GetParam();
  ASSERT_TRUE(sys().Run([&] {
    Open();
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_CTS), STATUS_SUCCESS);
    ULONG events = 0;
    bool done = false;
    PIRP wait = OwnWait(dev(), &events, &done);
    if (race.waitFirst) {
      EXPECT_EQ(IofCallDriver(dev(), wait), STATUS_PENDING);
    }
    KDPC dpc;
    KeInitializeDpc(&dpc, CtsRises, port);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    sys().SetPreemption(vk::Preemption::At({vk::PreemptionPoint::SpinLock}));
    if (race.waitFirst) {
      EXPECT_EQ(Control(IOCTL_SERIAL_SET_WAIT_MASK, SERIAL_EV_RXCHAR), STATUS_SUCCESS);
    } else {
      EXPECT_EQ(IofCallDriver(dev(), wait), STATUS_PENDING);
    }
    sys().SetPreemption({});
    // The port may finish the wait from its DPC, a moment later.
    LARGE_INTEGER moment;
    moment.QuadPart = -10000;  // 1 ms
    KeDelayExecutionThread(KernelMode, FALSE, &moment);
    EXPECT_TRUE(done) << "the wait is left pending with the event in its history";
    EXPECT_EQ(events, ULONG(SERIAL_EV_CTS));
    EXPECT_FALSE(port->WaitPending());
    Close();
  }));
  EXPECT_GT(sys().Preemptions(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Races, WaitRaceTest,
                         ::testing::Values(WaitRace{"NewMaskWhileTheEventCompletesIt", true},
                                           WaitRace{"EventBetweenTheLookAndThePend", false}),
                         [](const ::testing::TestParamInfo<WaitRace>& info) { return std::string(info.param.name); });

NTSTATUS NoteDone(PDEVICE_OBJECT, PIRP irp, PVOID done) {
  *static_cast<bool*>(done) = true;
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// A write that leaves the wire while the port's close is cancelling it on
// another processor: the close took the write from its cancel routine, and
// the end of its last character, finding the routine gone, left the
// completion to the close; but the close then looked for the write in the
// port's queue, found it gone and completed nothing, and the writer waited
// for ever. Each round draws other time slices; every write must end.
TEST_F(SerialPortTest, AWriteThatEndsWhileTheCloseCancelsItIsCompleted) {
  int lost = 0;
  for (std::uint64_t round = 1; round <= 60; ++round) {
    ASSERT_TRUE(sys().Run([&] {
      Open();
      std::uint8_t byte = 0x55;
      bool done = false;
      PIRP write = IoAllocateIrp(dev()->StackSize, FALSE);
      auto* next = IoGetNextIrpStackLocation(write);
      next->MajorFunction = IRP_MJ_WRITE;
      next->Parameters.Write.Length = 1;
      write->AssociatedIrp.SystemBuffer = &byte;
      IoSetCompletionRoutine(write, NoteDone, &done, TRUE, TRUE, TRUE);
      EXPECT_EQ(IofCallDriver(dev(), write), STATUS_PENDING);
      vk::Preemption slices = vk::Preemption::At({vk::PreemptionPoint::SpinLock});
      slices.slice = 1;
      slices.seed = vkt::Seed() * 1000 + round;
      sys().SetPreemption(slices);
      Close();
      sys().SetPreemption({});
      LARGE_INTEGER moment;
      moment.QuadPart = -10 * 10000;  // 10 ms
      KeDelayExecutionThread(KernelMode, FALSE, &moment);
      if (!done) ++lost;
    }));
  }
  EXPECT_EQ(lost, 0) << "writes never completed";
}

TEST_F(SerialPortTest, ReadsFollowTheTimeoutRules) {
  ASSERT_TRUE(sys().Run([&] {
    Open();
    port->SetRate(9600);
    SERIAL_TIMEOUTS t{30, 0, 3000, 0, 5000};
    vkt::SendIoControl(dev(), IOCTL_SERIAL_SET_TIMEOUTS, &t, sizeof t, nullptr, 0);
    std::uint8_t in[8] = {};
    ULONG_PTR got = 0;
    // Nothing arrives: the total time-out ends the read after 3 s.
    vk::Nanos start = sys().Now();
    EXPECT_EQ(Transfer(IRP_MJ_READ, in, 8, &got), STATUS_TIMEOUT);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(sys().Now() - start, 3 * kSecond);
    // Two bytes, then silence: the 30 ms interval time-out ends it.
    peer->Send(vkt::Bytes({7, 8}));
    start = sys().Now();
    EXPECT_EQ(Transfer(IRP_MJ_READ, in, 8, &got), STATUS_TIMEOUT);
    EXPECT_EQ(got, 2u);
    EXPECT_EQ(sys().Now() - start, 2 * vk::CharacterTime(9600) + 30 * kMillisecond);
    // Return-immediately settings hand back what is there, even nothing.
    SERIAL_TIMEOUTS now{0xFFFFFFFF, 0, 0, 0, 0};
    vkt::SendIoControl(dev(), IOCTL_SERIAL_SET_TIMEOUTS, &now, sizeof now, nullptr, 0);
    EXPECT_EQ(Transfer(IRP_MJ_READ, in, 8, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 0u);
    Close();
  }));
}

TEST_F(SerialPortTest, PurgeDiscardsReceivedBytesAndAbortsWrites) {
  ASSERT_TRUE(sys().Run([&] {
    Open();
    port->SetRate(9600);
    peer->Send(vkt::Bytes({1, 2, 3}));
    LARGE_INTEGER wait;
    wait.QuadPart = -10 * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(CommStatusInQueue(), 3u);
    EXPECT_EQ(Control(IOCTL_SERIAL_PURGE, SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS);
    EXPECT_EQ(CommStatusInQueue(), 0u);
    EXPECT_EQ(Control(IOCTL_SERIAL_PURGE, 0x10), STATUS_INVALID_PARAMETER);

    std::vector<std::uint8_t> big(100, 0x33);
    NTSTATUS writeStatus = STATUS_PENDING;
    ULONG_PTR sent = 0;
    sys().CreateThread("writer", [&] { writeStatus = Transfer(IRP_MJ_WRITE, big.data(), 100, &sent); });
    KeDelayExecutionThread(KernelMode, FALSE, &wait);  // 10 ms: about nine characters out
    EXPECT_EQ(Control(IOCTL_SERIAL_PURGE, SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(writeStatus, STATUS_CANCELLED);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, 100u);
    Close();
  }));
}

TEST_F(SerialPortTest, FaultsFailDelayOrHoldMatchingRequests) {
  ASSERT_TRUE(sys().Run([&] {
    Open();
    port->AddFault({vk::SerialFault::Kind::Fail, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_DTR, 1, STATUS_IO_TIMEOUT});
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_DTR), STATUS_IO_TIMEOUT);
    EXPECT_FALSE(port->Dtr());
    EXPECT_EQ(Control(IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);  // only the first one
    EXPECT_TRUE(port->Dtr());

    vk::SerialFault late{vk::SerialFault::Kind::Delay, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_CLR_DTR};
    late.delay = 2 * kSecond;
    port->AddFault(late);
    vk::Nanos start = sys().Now();
    EXPECT_EQ(Control(IOCTL_SERIAL_CLR_DTR), STATUS_SUCCESS);
    EXPECT_EQ(sys().Now() - start, 2 * kSecond);
    EXPECT_FALSE(port->Dtr());

    port->AddFault({vk::SerialFault::Kind::Hold, IRP_MJ_DEVICE_CONTROL, IOCTL_SERIAL_SET_RTS});
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_SET_RTS, dev(), nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    EXPECT_EQ(IofCallDriver(dev(), irp), STATUS_PENDING);
    LARGE_INTEGER wait;
    wait.QuadPart = -600LL * 10000000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &wait), STATUS_TIMEOUT);
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
    Close();
  }));
}

// A system that runs for months keeps only the latest entries of its
// histories: the debug log, the port's requests, the wire and DTR changes.
class BoundedHistoryTest : public SerialPortTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    vk::System::Options options;
    options.seed = vkt::Seed();
    options.history = GetParam();
    system_ = std::make_unique<vk::System>(options);
    port = &sys().AddSerialPort(1);
    peer = std::make_unique<vkt::ScriptedPeer>(*port);
  }
};

TEST_P(BoundedHistoryTest, KeepsOnlyTheLatestEntries) {
  const size_t limit = GetParam();
  ASSERT_EQ(sys().HistoryLimit(), limit);
  ASSERT_TRUE(sys().Run([&] {
    Open(9600);
    port->SetRate(9600);
    for (int i = 0; i < 40; ++i) {
      DbgPrint("line %d\n", i);
      std::uint8_t byte = std::uint8_t(i);
      EXPECT_EQ(Transfer(IRP_MJ_WRITE, &byte, 1), STATUS_SUCCESS);
      EXPECT_EQ(Control(i % 2 ? IOCTL_SERIAL_CLR_DTR : IOCTL_SERIAL_SET_DTR), STATUS_SUCCESS);
    }
    Close();
  }));
  EXPECT_EQ(peer->received.size(), 40u);  // the line itself is not affected
  auto bounded = [&](size_t size, const char* what) {
    EXPECT_LE(size, 2 * limit) << what;
    EXPECT_GE(size, limit) << what;
  };
  if (limit == 0) {
    EXPECT_TRUE(sys().Log().empty());
    EXPECT_TRUE(port->Requests().empty());
    EXPECT_TRUE(port->Wire().empty());
    EXPECT_TRUE(port->DtrHistory().empty());
    return;
  }
  bounded(sys().Log().size(), "log");
  bounded(port->Requests().size(), "requests");
  bounded(port->Wire().size(), "wire");
  bounded(port->DtrHistory().size(), "DTR changes");
  EXPECT_EQ(sys().Log().back().text, "line 39\n");
  EXPECT_EQ(port->Requests().back().major, IRP_MJ_CLOSE);
  EXPECT_EQ(port->Wire().back().byte, 39);
  EXPECT_FALSE(port->DtrHistory().back().second);
  // The kept entries are the latest, in order.
  for (size_t i = 1; i < port->Wire().size(); ++i) EXPECT_EQ(port->Wire()[i].byte, port->Wire()[i - 1].byte + 1);
}

INSTANTIATE_TEST_SUITE_P(Limits, BoundedHistoryTest, ::testing::Values(size_t(0), size_t(1), size_t(4)));

}  // namespace
