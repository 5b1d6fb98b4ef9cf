// Fuzz target: the simulator's decoder of what a network serial port client
// sends (data, option negotiation, COM port commands).
//
// Any bytes in any chunking give the same events as in one piece; a stream
// the client's own encoder built gives exactly its messages back: data with
// IAC doubling undone, negotiations, and every COM port command whose value
// fits (longer ones are dropped whole).
#include <cstdint>

#include "com_port_server.h"
#include "telnet_events.h"
#include "vk/rfc2217_codec.h"

using namespace fuzz;

namespace {

struct Recorder : sim::ComPortParser::Events {
  fuzz::Events events;
  void Data(std::uint8_t b) override { events.push_back(fuzz::Data(b)); }
  void Negotiation(std::uint8_t verb, std::uint8_t option) override {
    events.push_back(fuzz::Negotiation(verb, option));
  }
  void Command(std::uint8_t command, const std::vector<std::uint8_t>& value) override {
    events.push_back(fuzz::Command(command, value));
  }
};

fuzz::Events Decode(const std::vector<std::uint8_t>& stream, FuzzedDataProvider* sizes) {
  Recorder r;
  sim::ComPortParser parser(r);
  auto feed = [&](const std::uint8_t* data, std::size_t length) { parser.Feed(data, length); };
  if (sizes) FeedInChunks(stream, *sizes, feed);
  else if (!stream.empty()) feed(stream.data(), stream.size());
  return r.events;
}

void Append(std::vector<std::uint8_t>& to, const std::vector<std::uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool structured = in.ConsumeBool();
  std::vector<std::uint8_t> stream;
  fuzz::Events expected;
  if (!structured) {
    stream = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 512));
  } else {
    while (in.remaining_bytes() > 1 && stream.size() < 1024) {
      switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: {
          auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(1, 16));
          Append(stream, vk::rfc2217::EscapeData(bytes.data(), bytes.size()));
          for (std::uint8_t b : bytes) expected.push_back(fuzz::Data(b));
          break;
        }
        case 1: {
          std::uint8_t verb = in.ConsumeIntegralInRange<std::uint8_t>(kWill, kDont);
          std::uint8_t option = in.ConsumeIntegral<std::uint8_t>();
          Append(stream, vk::rfc2217::Negotiate(verb, option));
          expected.push_back(fuzz::Negotiation(verb, option));
          break;
        }
        case 2: {
          std::uint8_t command = in.ConsumeIntegralInRange<std::uint8_t>(0, 0xFE);  // command codes are below IAC
          auto value = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 8));
          Append(stream, vk::rfc2217::Command(command, value));
          if (value.size() <= 4) expected.push_back(fuzz::Command(command, value));
          break;
        }
        case 3: {  // SET-BAUDRATE: four bytes, big-endian, IACs doubled on the wire only
          std::uint32_t rate = in.ConsumeIntegral<std::uint32_t>();
          Append(stream, vk::rfc2217::BaudRate(rate));
          expected.push_back(fuzz::Command(
              1, {std::uint8_t(rate >> 24), std::uint8_t(rate >> 16), std::uint8_t(rate >> 8), std::uint8_t(rate)}));
          break;
        }
      }
    }
  }
  fuzz::Events whole = Decode(stream, nullptr);
  fuzz::Events chunked = Decode(stream, &in);
  Check(whole == chunked);
  if (structured) Check(whole == expected);
  return 0;
}
