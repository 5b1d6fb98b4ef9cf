// A serial port behind a network access server, as the far end of an
// emulated port: the client side of the telnet COM port control option
// (RFC 2217) over TCP.
//
// The port's rate, DTR, RTS and break go to the server as COM port
// commands; the server's NOTIFY-MODEMSTATE messages become the port's CTS,
// DSR, RI and DCD; data bytes travel in telnet binary mode with 0xFF
// doubled. A closed connection drops CTS and DSR, as a reader whose cable
// was pulled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vk/device_line.h"
#include "vk/serial_port.h"

namespace vk {

namespace telnet {
constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr std::uint8_t kBinary = 0, kComPort = 44;
// COM port commands from the client; the server answers with the code + 100.
constexpr std::uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5,
                       kNotifyModemState = 7, kSetLineStateMask = 10, kSetModemStateMask = 11;
constexpr std::uint8_t kServerOffset = 100;
// SET-CONTROL values.
constexpr std::uint8_t kNoFlowControl = 1, kBreakOn = 5, kBreakOff = 6, kDtrOn = 8, kDtrOff = 9, kRtsOn = 11,
                       kRtsOff = 12;
// Modem state bits.
constexpr std::uint8_t kCts = 0x10, kDsr = 0x20, kRi = 0x40, kDcd = 0x80;
}  // namespace telnet

// Splits the byte stream from an RFC 2217 server into data, option
// negotiation and COM port notifications. Any input is taken: a
// subnegotiation longer than the longest one understood is cut, and a
// stray byte after IAC is dropped.
class Rfc2217Decoder {
 public:
  struct Handler {
    std::function<void(std::uint8_t)> data;
    // verb: kWill, kWont, kDo or kDont.
    std::function<void(std::uint8_t verb, std::uint8_t option)> negotiation;
    std::function<void(std::uint8_t modemState)> modemState;
  };
  explicit Rfc2217Decoder(Handler handler) : handler_(std::move(handler)) {}
  void Feed(const std::uint8_t* data, std::size_t length);

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };
  void EndSubnegotiation();

  Handler handler_;
  State state_ = State::Data;
  std::uint8_t verb_ = 0;
  std::vector<std::uint8_t> sub_;
  bool subTooLong_ = false;
};

// Encodes client messages. Data bytes are escaped (0xFF doubled).
namespace rfc2217 {
std::vector<std::uint8_t> Negotiate(std::uint8_t verb, std::uint8_t option);
std::vector<std::uint8_t> Command(std::uint8_t command, const std::vector<std::uint8_t>& value);
std::vector<std::uint8_t> BaudRate(std::uint32_t rate);
std::vector<std::uint8_t> EscapeData(const std::uint8_t* data, std::size_t length);
// "rfc2217://HOST:PORT" into its parts; false when `device` is not such a name.
bool ParseAddress(const std::string& device, std::string* host, std::string* port);
}  // namespace rfc2217

class Rfc2217Line : public DeviceLine {
 public:
  Rfc2217Line(System& system, SerialPort& port);
  ~Rfc2217Line() override;
  // Connects to "rfc2217://HOST:PORT", negotiates the COM port option and
  // takes the server's first modem state (waiting a bounded time for each).
  bool Open(const std::string& device, std::string* error);

  void OnReceive(std::uint8_t byte, bool garbled) override;
  void OnReceiveRun(const std::uint8_t* bytes, std::size_t length, bool garbled) override;
  void OnHostLines(bool dtr, bool rts) override;
  void OnHostBreak(bool on) override;

 private:
  void Write(const std::vector<std::uint8_t>& bytes);
  void OnNegotiation(std::uint8_t verb, std::uint8_t option);
  // Reads and decodes what arrives until `done` holds or `ms` have passed;
  // false when the time ran out or the connection closed.
  bool Pump(int ms, const std::function<bool()>& done);
  // One read of at most `timeoutMs`; false when the connection closed.
  bool ReadOnce(int timeoutMs);
  void OnReadable();

  System& system_;
  SerialPort& port_;
  int fd_ = -1;
  std::mutex writeMutex_;
  Rfc2217Decoder decoder_;
  // Reading side only (Open, then the scheduler's thread).
  bool comPortAccepted_ = false, comPortRefused_ = false;
  bool haveModemState_ = false, modemChanged_ = false;
  std::uint8_t modemState_ = 0;
  std::vector<std::uint8_t> incoming_;
  bool dtr_ = false, rts_ = false;
  std::uint32_t rate_ = 0;
  bool watched_ = false;  // read by the scheduler's wait
};

}  // namespace vk
