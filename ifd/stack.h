// The driver stack as the IFD handler uses it: for each reader an emulated
// system in real time with vx7rd and vx7sam on a serial port backed by a
// device path.
//
// This header deliberately names no type of the emulated kernel nor of
// pcsc-lite: both define the same Windows-style names (DWORD, LPSTR, ...),
// so the handler's entry points (ifdhandler.cpp) and the code that drives the
// kernel (stack.cpp and the parts it puts together) live in separate
// translation units joined by this.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vx7ifd {

using Bytes = std::vector<std::uint8_t>;

// The requests the handler makes; stack.cpp maps them to the device controls.
enum class Op { Power, SetProtocol, Transmit, GetAttribute, GetState, Vendor };

// Power actions and card states in the driver's own numbering.
constexpr std::uint32_t kPowerDown = 0, kColdReset = 1, kWarmReset = 2;
constexpr std::uint32_t kStateAbsent = 1, kStatePresent = 2;

struct Reply {
  enum class Kind {
    Ok,        // the request completed with a success status
    Failed,    // the driver completed it with an error status (see status)
    Refused,   // the driver refused the request as not supported / invalid
    Gone,      // the reader is gone: removed device, closed port, no system
    TimedOut,  // not completed within the bounded wait, even after a cancel
  };
  Kind kind = Kind::Gone;
  std::int32_t status = 0;  // the NTSTATUS, for the log
  Bytes output;
};

class Stack {
 public:
  // Starts reader `index` (0 to 3) on `device`: the far end of serial port
  // index + 1 of the reader's own emulated system, which is booted with it
  // and ended when it is let go. Waits at most `holdMs`
  // for the reader to answer (about 3 s on a real line) or fail; nullptr
  // with `error` set when it failed by then. A start still under way goes on
  // in the background (Starting); if it fails, the reader is gone and
  // started again once its line answers, as a reader whose line was lost.
  // The other readers are not disturbed either way.
  static std::unique_ptr<Stack> Start(int index, const std::string& device, int holdMs, std::string* error);
  virtual ~Stack() = default;

  // One device control on `slot` (0: the card slot, 1: the SAM), waited for
  // at most `timeoutMs` before it is cancelled. `code` is only used by
  // Op::Vendor (the driver's own control code). The input is the request's
  // from then on (a caller that keeps it passes a copy).
  virtual Reply Control(int slot, Op op, Bytes input, std::uint32_t outputLength, int timeoutMs,
                        std::uint32_t code = 0) = 0;
  // True once the reader stopped answering for good (device gone).
  virtual bool Gone() const = 0;
  // True while the reader's first start goes on in the background.
  virtual bool Starting() const = 0;
  // The card state the driver tracks on `slot` (kStateAbsent, kStatePresent
  // or above), without waiting for the line: the state request runs in the
  // background, one at a time per slot, and is waited for at most `waitMs`;
  // the last state it brought is answered otherwise (0 before the first).
  virtual std::uint32_t TrackedState(int slot, int waitMs) = 0;

  // Converts a pcsc-lite control code (0x42000000 + n) to the driver's own
  // code for the same function n; other codes are returned unchanged.
  static std::uint32_t DriverControlCode(std::uint32_t pcscCode);
  // True when the driver code is one of the reader's vendor controls.
  static bool IsVendorControl(std::uint32_t driverCode);
  // True when the vendor control, with this input, changes the reader for
  // every client: the line rate, and the reader's own commands carried by
  // the memory-card transmit (such as its rate change, which the port would
  // not follow). The memory-card commands (read, write, PIN, information)
  // act on the card of the slot the client holds, and are not counted.
  static bool ChangesReaderForAll(std::uint32_t driverCode, const Bytes& input);
};

}  // namespace vx7ifd
