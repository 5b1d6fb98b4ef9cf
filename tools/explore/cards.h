// The explorer's cards: processor cards whose application records every
// answer it gave (for the transmit checker), and memory cards.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/reader.h"
#include "tools/explore/scenario.h"

namespace vx7::explore {

// A card application over the simulated file system that remembers every
// answer it gave, so that a checker can tell whether a TRANSMIT returned
// exactly what the card said.
class RecordingApplication : public sim::CardApplication {
 public:
  explicit RecordingApplication(vk::EventQueue& clock, std::uint64_t seed) : clock_(clock), fs_(seed) {}
  sim::ApduResult Execute(const Bytes& a) override {
    sim::ApduResult r;
    if (a.size() < 4) {
      r.sw1 = 0x67;
      r.sw2 = 0x00;
    } else {
      Bytes data;
      int le = -1;
      if (a.size() == 5) {
        le = a[4] ? a[4] : 256;
      } else if (a.size() > 5) {
        size_t lc = a[4];
        if (a.size() >= 5 + lc) data.assign(a.begin() + 5, a.begin() + 5 + long(lc));
        if (a.size() == 6 + lc) le = a[5 + lc] ? a[5 + lc] : 256;
      }
      r = fs_.Execute(a[0], a[1], a[2], a[3], data, le);
    }
    Bytes answer = r.data;
    answer.push_back(r.sw1);
    answer.push_back(r.sw2);
    answers.push_back({clock_.Now(), a, answer});
    return r;
  }
  void PowerOn(bool) override { fs_.Reset(); }

  struct Answer {
    Nanos time;
    Bytes command;
    Bytes answer;
  };
  std::vector<Answer> answers;

 private:
  vk::EventQueue& clock_;
  sim::FileSystem fs_;
};

struct CardSet {
  std::shared_ptr<sim::Card> card;
  std::shared_ptr<RecordingApplication> app;  // null for memory cards
};

// A card of `kind` (none: no card); `sam` gives it a SAM's answer-to-reset.
// A processor card's details (rates, convention, guard and waiting times,
// error detection, how it answers a PTS and plays the T=0 procedure, how
// long it thinks) are drawn from `seed`.
CardSet MakeCard(CardKind kind, vk::EventQueue& clock, std::uint64_t seed, bool sam = false);

// What the model needs to know of a card made by MakeCard.
struct CardTraits {
  Bytes atr;            // the answer-to-reset it gives (a memory card's own)
  bool mute = false;    // gives no answer-to-reset at all
  bool behaves = true;  // answers every PTS rightly: a selected protocol works
  std::string text;     // its details, for the log
};
// The traits of a card MakeCard made (of this process).
const CardTraits& Traits(const sim::Card* card);

}  // namespace vx7::explore
