// The serial port driver of the emulated kernel and the line behind a port.
//
// Each port is a device "\Device\Serial<n>" of the driver "\Driver\Serial",
// the bottom of the stack on which a reader driver is attached. Its far end is
// a vk::FarEnd: whatever is plugged into the port (the reader simulator, or a
// scripted peer in tests). Characters take their bit times at the port's rate
// in virtual time; a character sent at a rate other than the receiver's
// arrives garbled.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/line.h"
#include "platform/serial.h"
#include "vk/port_host.h"
#include "vk/system.h"

namespace vk {

// A fault the port applies to matching requests.
struct SerialFault {
  enum class Kind {
    Fail,   // complete with `status`, at once or `delay` later
    Delay,  // carry the request out `delay` later
    Hold,   // complete only when cancelled
  };
  Kind kind = Kind::Fail;
  UCHAR major = IRP_MJ_DEVICE_CONTROL;
  ULONG ioControlCode = 0;  // 0: any request of the major function
  unsigned count = 1;       // requests affected; 0: all
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  Nanos delay = 0;
};

// The bytes of a request record: a few kept in the record itself, more on
// the heap; a record reused for a later request keeps its memory, so that
// recording allocates nothing once the history is full. Reads like a
// std::vector of bytes and compares equal to one holding the same bytes.
class RecordBytes {
 public:
  using value_type = std::uint8_t;
  using size_type = std::size_t;
  using const_iterator = const std::uint8_t*;
  using iterator = const_iterator;

  RecordBytes() = default;
  RecordBytes(const RecordBytes& other) { assign(other.begin(), other.end()); }
  RecordBytes& operator=(const RecordBytes& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  ~RecordBytes() {
    if (capacity_) delete[] heap_;
  }

  void assign(const std::uint8_t* first, const std::uint8_t* last) {
    auto n = std::uint32_t(last - first);
    if (n > kInline && n > capacity_) {
      if (capacity_) delete[] heap_;
      heap_ = new std::uint8_t[n];
      capacity_ = n;
    }
    size_ = n;
    if (n) std::memmove(data(), first, n);
  }
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Once the bytes needed the heap, they stay there.
  const std::uint8_t* data() const { return capacity_ ? heap_ : inline_; }
  std::uint8_t* data() { return capacity_ ? heap_ : inline_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  operator std::vector<std::uint8_t>() const { return {begin(), end()}; }
  friend bool operator==(const RecordBytes& a, const RecordBytes& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator==(const RecordBytes& a, const std::vector<std::uint8_t>& b) {
    return a.size_ == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  static constexpr std::uint32_t kInline = 16;
  union {
    std::uint8_t inline_[kInline];
    std::uint8_t* heap_;  // while capacity_ is not 0
  };
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
};

// One request as the port received it.
struct SerialRequestRecord {
  Nanos time;
  ULONG ioControlCode;  // device controls only
  ULONG length;         // read/write length, or the input length of a device control
  RecordBytes data;     // write data or device-control input
  UCHAR major;
};

struct WireCharacter {
  Nanos time;   // when the character was fully received
  bool toHost;  // from the far end to the port
  std::uint8_t byte;
  bool garbled;
};

class SerialPort : public FarEnd {
 public:
  // Made by System::AddSerialPort; `*driver` is the system's serial port
  // driver, which the first port creates.
  SerialPort(System& system, PDRIVER_OBJECT* driver, unsigned index);
  ~SerialPort() override;

  PDEVICE_OBJECT Device() const { return device_; }
  unsigned Index() const { return index_; }

  // ---- state, as a test sees it
  bool IsOpen() const { return open_; }
  std::uint32_t PortRate() const { return baud_; }
  // The nominal end of the last character the host sent.
  Nanos SentEnd() const { return txEnd_; }
  bool Dtr() const { return dtr_; }
  bool Rts() const { return rts_; }
  bool Cts() const { return cts_; }
  bool Dsr() const { return dsr_; }
  bool BreakOn() const { return break_; }
  const SERIAL_LINE_CONTROL& LineControl() const { return lineControl_; }
  const SERIAL_TIMEOUTS& Timeouts() const { return timeouts_; }
  const SERIAL_CHARS& Chars() const { return chars_; }
  const SERIAL_HANDFLOW& HandFlow() const { return handflow_; }
  ULONG WaitMask() const { return waitMask_; }
  bool WaitPending() const { return waitIrp_ != nullptr; }
  size_t InQueue() const { return inQueue_.size(); }
  const History<std::pair<Nanos, bool>>& DtrHistory() const { return dtrHistory_; }
  const History<SerialRequestRecord>& Requests() const { return requests_; }
  void ClearRequests() { requests_.clear(); }
  const History<WireCharacter>& Wire() const { return wire_; }
  void ClearWire() { wire_.clear(); }
  // Called for every character on the wire, both directions.
  std::function<void(const WireCharacter&)> onWire;
  // Called when the host sets a new rate on the port.
  std::function<void(std::uint32_t)> onRateChange;

  // Ends the wait, the reads and the writes in progress with STATUS_CANCELLED:
  // how a host that gave up on a request stops the exchange behind it, which
  // waits for the reply's characters. (Card tracking, whose wait it may also
  // end, takes one failed step in its stride.)
  void AbortTransfers();

  // ---- faults
  void AddFault(const SerialFault& fault) { faults_.push_back(fault); }
  void ClearFaults() { faults_.clear(); }

  // ---- FarEnd
  void Attach(FarEndListener* listener) override {
    FlushHandOver();
    listener_ = listener;
  }
  void Send(const std::uint8_t* data, std::size_t length) override;
  // From a line that carries timing: characters the far end sent back to
  // back, the first starting at `start` (the system's clock), each taking
  // `characterTime`. They reach the driver together when the last one has
  // ended, in real time ahead of the wall clock if nothing comes before (the
  // system waits for no one to learn what it already knows); a run that
  // ended before the system's clock is received at once. The same on the
  // virtual clock (a network serial port on an in-memory transport).
  void SendTimed(const std::uint8_t* data, std::size_t length, Nanos start, Nanos characterTime);
  std::size_t Unsent() const override { return farQueue_.size(); }
  void DropUnsent() override { farQueue_.clear(); }
  void SetRate(std::uint32_t bitsPerSecond) override { farRate_ = bitsPerSecond; }
  std::uint32_t Rate() const override { return farRate_; }
  void SetModemLines(bool cts, bool dsr, bool ring = false, bool dcd = false) override;
  bool HostDtr() const override { return dtr_; }
  bool HostRts() const override { return rts_; }
  EventQueue& Clock() override { return system_; }

  // The dispatch routine of every major function (internal).
  NTSTATUS Dispatch(PIRP irp);
  void CancelIrp(PIRP irp);

 private:
  struct PendingRead {
    PIRP irp;
    ULONG wanted;
    ULONG got;
    EventQueue::Handle totalTimer = 0;
    EventQueue::Handle intervalTimer = 0;
  };
  struct PendingWrite {
    PIRP irp;
    ULONG length;
    ULONG sent;
    EventQueue::Handle timer = 0;
  };
  struct Held {
    PIRP irp;
    EventQueue::Handle timer;
  };

  NTSTATUS DispatchNow(PIRP irp);
  NTSTATUS Carry(PIRP irp);
  NTSTATUS DeviceControl(PIRP irp);
  NTSTATUS StartRead(PIRP irp);
  NTSTATUS StartWrite(PIRP irp);
  void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information);
  // Queues the request (`queue` puts it in its list) and sets its cancel
  // routine in one step under the cancel lock, so that a cancel never finds
  // a request it may cancel missing from its list. False, with the request
  // completed and not queued, when it was cancelled already.
  template <class Queue>
  bool Pend(PIRP irp, Queue queue);
  bool Unpend(PIRP irp);
  // The pending wait, taken back from its cancel routine, or null. It is
  // looked up under the cancel lock: a thread that read it before taking
  // the lock could find it completed and freed meanwhile (a line event, or a
  // cancel, on another processor).
  PIRP TakeWait();
  void EndWait();
  void Event(ULONG events);
  void ServiceReads();
  void FinishRead(NTSTATUS status);
  void Transmit();
  void Transmit(Nanos start);
  void TransmitRun(Nanos start);
  void PutRunOnWire(ULONG count);
  void CutRun(PIRP irp);
  void HandOver(bool garbled, Nanos due);
  void FlushHandOver();
  void EndOfCharacters();
  void ReceiveFromFar();
  void ReceiveFromFar(Nanos start);
  void Arrive(const std::uint8_t* data, std::size_t length);
  void Receive(const std::uint8_t* data, std::size_t length, std::uint32_t rate, Nanos end);
  void SetLines(bool dtr, bool rts);
  void CancelAll();
  void CancelQueued(bool held);  // the pending wait, reads and writes, and with `held` the held requests
  unsigned BitsPerCharacter() const;

  System& system_;
  PortHost& host_;  // the system's: characters and time-outs are its timed events
  const bool realTime_;
  unsigned index_;
  PDEVICE_OBJECT device_ = nullptr;
  // The requests being dispatched, innermost last, with the context (thread
  // or DPC) that dispatches each and whether its completion was made late.
  // Dispatches nest on one context; on several they interleave, and end in
  // another order than they began, only when a thread is preempted inside
  // one (System::Options::preemption).
  struct Dispatching {
    PIRP irp;
    const void* context;
    bool late;
  };
  std::vector<Dispatching> dispatching_;
  FarEndListener* listener_ = nullptr;
  bool open_ = false;
  std::uint32_t baud_ = 9600;
  SERIAL_LINE_CONTROL lineControl_{STOP_BIT_1, NO_PARITY, 8};
  SERIAL_TIMEOUTS timeouts_{};
  SERIAL_CHARS chars_{};
  SERIAL_HANDFLOW handflow_{};
  bool dtr_ = false, rts_ = false, break_ = false;
  bool cts_ = false, dsr_ = false, ring_ = false, dcd_ = false;
  ULONG errors_ = 0;
  ULONG waitMask_ = 0;
  ULONG history_ = 0;
  PIRP waitIrp_ = nullptr;
  std::deque<std::uint8_t> inQueue_;
  std::deque<PendingRead> reads_;
  std::deque<PendingWrite> writes_;
  std::vector<Held> held_;
  bool transmitting_ = false;
  // The character on its way, one each way at a time in virtual time.
  struct Character {
    std::uint8_t byte = 0;
    PIRP owner = nullptr;  // the write it belongs to (host to far end)
    std::uint32_t rate = 0;
    Nanos end = 0;  // when it has been fully received
  };
  Character tx_;
  Character far_;
  EventQueue::Handle txEvent_ = 0;
  Nanos txEnd_ = 0;  // nominal end of the last character sent
  // Real time: the characters of the head write going out as one run, with
  // one wake-up at its end rather than one per character.
  struct Run {
    PIRP owner = nullptr;
    Nanos start = 0;
    Nanos characterTime = 0;
    ULONG count = 0;
    std::uint32_t rate = 0;
    bool handedOver = false;  // given to a far end with its own UART at the start
  } run_;
  std::vector<std::uint8_t> runSeen_;
  // Real time on a line that carries no timing (a network serial port): the
  // characters leave on their nominal schedule ahead of the wall clock, and
  // what is on the wire goes to the far end, in one piece, once the wall
  // clock reaches the end of its last character.
  std::vector<std::uint8_t> handOver_;
  bool handOverGarbled_ = false;
  EventQueue::Handle handOverEvent_ = 0;
  Nanos rxEnd_ = 0;  // nominal end of the last character received
  std::uint32_t farRate_ = 9600;
  std::deque<std::uint8_t> farQueue_;
  bool farSending_ = false;
  EventQueue::Handle farEvent_ = 0;
  std::vector<SerialFault> faults_;
  std::size_t historyLimit_;  // the system's (System::HistoryLimit)
  History<SerialRequestRecord> requests_;
  History<std::pair<Nanos, bool>> dtrHistory_;
  History<WireCharacter> wire_;
};

}  // namespace vk
