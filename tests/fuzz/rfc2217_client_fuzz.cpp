// Fuzz target: the network serial port client's codec: its decoder of what
// the server sends (data, option negotiation, NOTIFY-MODEMSTATE) and its
// side of the negotiation.
//
// Any bytes in any chunking give the same events as in one piece; a stream
// built of well-formed server messages gives exactly their events: data
// bytes with IAC doubling undone, every negotiation, the modem states, and
// nothing for the other commands and subnegotiations. The client's answers
// and what it makes of the stream (timed data agreed or not) do not depend
// on the chunking either.
#include <cstdint>
#include <string>

#include "telnet_events.h"
#include "vk/rfc2217_codec.h"

using namespace fuzz;

namespace {

const std::string kBootId(36, 'b');

Events Decode(const std::vector<std::uint8_t>& stream, FuzzedDataProvider* sizes) {
  Events events;
  vk::Rfc2217Decoder decoder({
      [&](std::uint8_t b) { events.push_back(Data(b)); },
      [&](std::uint8_t verb, std::uint8_t option) { events.push_back(Negotiation(verb, option)); },
      [&](std::uint8_t state) { events.push_back(Command(107, {state})); },
      {},
  });
  auto feed = [&](const std::uint8_t* data, std::size_t length) { decoder.Feed(data, length); };
  if (sizes) FeedInChunks(stream, *sizes, feed);
  else if (!stream.empty()) feed(stream.data(), stream.size());
  return events;
}

// The client's answers (as command 0), data, modem states (with their
// times) and timed runs (as the option's command).
Events Converse(const std::vector<std::uint8_t>& stream, FuzzedDataProvider* sizes) {
  Events events;
  vk::rfc2217::Client client({
                                 [&](const std::vector<std::uint8_t>& answer) { events.push_back(Command(0, answer)); },
                                 [&](std::uint8_t b) { events.push_back(Data(b)); },
                                 [&](std::uint8_t state, std::int64_t at) {
                                   std::vector<std::uint8_t> value = {state};
                                   for (int i = 0; i < 8; ++i)
                                     value.push_back(std::uint8_t(std::uint64_t(at) >> (8 * i)));
                                   events.push_back(Command(107, value));
                                 },
                                 [&](const vk::rfc2217::TimedRun& run) {
                                   Check(run.length > 0 && run.length <= vk::telnet::kMaxTimedRun);
                                   events.push_back(Command(vk::telnet::kTimed, {run.data, run.data + run.length}));
                                 },
                             },
                             kBootId);
  auto feed = [&](const std::uint8_t* data, std::size_t length) { client.Feed(data, length); };
  if (sizes) FeedInChunks(stream, *sizes, feed);
  else if (!stream.empty()) feed(stream.data(), stream.size());
  events.push_back(Command(1, {client.ComPortAccepted(), client.ComPortRefused(), client.Timed()}));
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool structured = in.ConsumeBool();
  std::vector<std::uint8_t> stream;
  Events expected;
  if (!structured) {
    stream = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 512));
  } else {
    while (in.remaining_bytes() > 1 && stream.size() < 1024) {
      switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0: {  // data, IAC doubled
          for (std::uint8_t b : in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 16))) {
            stream.push_back(b);
            if (b == kIac) stream.push_back(kIac);
            expected.push_back(Data(b));
          }
          break;
        }
        case 1: {  // WILL, WONT, DO or DONT an option
          std::uint8_t verb = in.ConsumeIntegralInRange<std::uint8_t>(kWill, kDont);
          std::uint8_t option = in.ConsumeIntegral<std::uint8_t>();
          stream.insert(stream.end(), {kIac, verb, option});
          expected.push_back(Negotiation(verb, option));
          break;
        }
        case 2: {  // the server's NOTIFY-MODEMSTATE
          std::uint8_t state = in.ConsumeIntegral<std::uint8_t>();
          auto m = Subnegotiation(107, {state});
          stream.insert(stream.end(), m.begin(), m.end());
          expected.push_back(Command(107, {state}));
          break;
        }
        case 3: {  // another answer of the server, or a modem state of the wrong length: nothing
          std::uint8_t command = in.ConsumeIntegralInRange<std::uint8_t>(0, 0xFE);  // command codes are below IAC
          auto value = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 12));
          if (command == 107 && value.size() == 1) value.push_back(0);
          auto m = Subnegotiation(command, value);
          stream.insert(stream.end(), m.begin(), m.end());
          break;
        }
        case 4:  // a command without data (NOP and the like)
          stream.insert(stream.end(), {kIac, in.ConsumeIntegralInRange<std::uint8_t>(kSe, kNop)});
          break;
        case 5: {  // a subnegotiation of another option: nothing
          std::uint8_t option = in.ConsumeIntegralInRange<std::uint8_t>(0, 0xFE);
          if (option == kComPort) ++option;
          auto m = Subnegotiation(0, in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 8)));
          m[2] = option;
          stream.insert(stream.end(), m.begin(), m.end());
          break;
        }
        case 6: {  // the timed-data option: its agreement (the client's clock, or another), a time, a run
          std::vector<std::uint8_t> m;
          switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0:
              for (std::uint8_t verb : {vk::telnet::kWill, vk::telnet::kDo}) {
                m = vk::rfc2217::Negotiate(verb, vk::telnet::kTimed);
                stream.insert(stream.end(), m.begin(), m.end());
                expected.push_back(Negotiation(verb, vk::telnet::kTimed));
              }
              m.clear();
              break;
            case 1: m = vk::rfc2217::SameClock(in.ConsumeBool() ? kBootId : in.ConsumeRandomLengthString(40)); break;
            case 2: vk::rfc2217::TimedAt(&m, in.ConsumeIntegral<std::int64_t>()); break;
            case 3: {
              auto run = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 16));
              vk::rfc2217::TimedData(&m, run.data(), run.size(), in.ConsumeIntegral<std::int64_t>(),
                                     in.ConsumeIntegralInRange<std::int64_t>(0, 2 * vk::kSecond));
              break;
            }
          }
          stream.insert(stream.end(), m.begin(), m.end());
          break;
        }
      }
    }
  }
  Events whole = Decode(stream, nullptr);
  Events chunked = Decode(stream, &in);
  Check(whole == chunked);
  if (structured) Check(whole == expected);
  Check(Converse(stream, nullptr) == Converse(stream, &in));
  return 0;
}
