// at-most-once: a T=0 command the card carried out more than once for one
// request, a try sent again after the card may have had it. (Under T=1 the
// card tells a block it has taken from a new one; only a resynchronisation,
// which ISO/IEC 7816-3 follows with the command again, makes it carry one
// out twice.)
#include "tools/explore/checker.h"

namespace vx7::explore {
namespace {

class AtMostOnceChecker : public Checker {
 public:
  AtMostOnceChecker() : Checker("at-most-once") {}

  void RequestEnded(const Tracked& t) override {
    if (t.code != IOCTL_SMARTCARD_TRANSMIT || t.protocol != SCARD_PROTOCOL_T0 || !t.apps) return;
    for (RecordingApplication* app : *t.apps) {
      int times = 0;
      for (auto it = app->answers.rbegin(); it != app->answers.rend() && it->time >= t.start; ++it)
        if (it->command == t.apdu) times++;
      if (times > 1)
        Fail(t.what + ": the card carried out " + vk::Hex(t.apdu) + " " + std::to_string(times) +
             " times for one request");
    }
  }
};

}  // namespace

std::unique_ptr<Checker> MakeAtMostOnceChecker() { return std::make_unique<AtMostOnceChecker>(); }

}  // namespace vx7::explore
