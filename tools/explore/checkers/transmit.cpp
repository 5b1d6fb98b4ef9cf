// transmit: a successful TRANSMIT returns exactly what the card answered to
// that command during the request.
#include "sim/atr.h"
#include "tools/explore/checker.h"

namespace vx7::explore {
namespace {

class TransmitChecker : public Checker {
 public:
  TransmitChecker() : Checker("transmit") {}

  void RequestEnded(const Tracked& t) override {
    if (t.request->status == STATUS_SUCCESS && t.code == IOCTL_SMARTCARD_TRANSMIT && t.apps) CheckTransmit(t);
  }

 private:
  void CheckTransmit(const Tracked& t) {
    const auto& out = t.request->output;
    if (out.size() < 10) {
      Fail(t.what + " succeeded with " + std::to_string(out.size()) + " output bytes");
      return;
    }
    Bytes answer(out.begin() + 8, out.end());
    bool outgoing = sim::IsOutgoingT0Ins(t.apdu[1]);
    for (RecordingApplication* app : *t.apps) {
      for (auto it = app->answers.rbegin(); it != app->answers.rend() && it->time >= t.start; ++it) {
        Bytes expected = it->answer;
        if (it->command != t.apdu) {
          // Older firmware reads 255 or 254 bytes under T=0 as 256 and trims
          // the answer.
          Bytes asked = t.apdu;
          if (!(t.protocol == SCARD_PROTOCOL_T0 && asked.size() == 5 && (asked[4] == 0xFF || asked[4] == 0xFE)))
            continue;
          const long wanted = asked[4];
          asked[4] = 0x00;
          if (it->command != asked) continue;
          if (expected.size() == 258) expected.erase(expected.begin() + wanted, expected.begin() + 256);
        }
        if (expected == answer) return;
        // Under T=0 an incoming command's answer data waits for GET RESPONSE.
        size_t data = it->answer.size() - 2;
        if (t.protocol == SCARD_PROTOCOL_T0 && !outgoing && data && answer.size() == 2 && answer[0] == 0x61 &&
            answer[1] == std::uint8_t(data))
          return;
        // Under T=0 an outgoing command sends exactly P3 bytes: a card with
        // fewer to give says how many (6C xx) instead.
        if (t.protocol == SCARD_PROTOCOL_T0 && outgoing && answer.size() == 2 && answer[0] == 0x6C &&
            answer[1] == std::uint8_t(data) && data != (t.apdu[4] ? t.apdu[4] : 256u))
          return;
      }
    }
    std::string seen;
    for (RecordingApplication* app : *t.apps)
      for (auto& a : app->answers)
        if (a.time >= t.start) seen += " [" + vk::Hex(a.command) + " -> " + vk::Hex(a.answer) + "]";
    Fail(t.what + " succeeded with " + vk::Hex(answer) + ", which the card never answered to " + vk::Hex(t.apdu) +
         "; the card answered during the request:" + (seen.empty() ? " nothing" : seen));
  }
};

}  // namespace

std::unique_ptr<Checker> MakeTransmitChecker() { return std::make_unique<TransmitChecker>(); }

}  // namespace vx7::explore
