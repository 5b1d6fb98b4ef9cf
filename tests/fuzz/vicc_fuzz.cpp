// Fuzz target: the framing of the vicc bridge (a two-byte big-endian length
// and the payload, both ways) and the card calls above it.
//
// Whatever a virtual card process sends, in any chunking, the reader end
// takes exactly the well-formed messages in front of the first malformed
// one (length 0 or above the bound), then fails the connection once; a card
// call answers the message's data and status word, or 6F 00 once the
// connection has failed. Nothing is read beyond the message being taken.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz_support.h"
#include "vicc_bridge.h"

using fuzz::Check;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The messages a correct reader end takes from `stream`, and whether it
// must find the stream malformed after them.
std::vector<Bytes> Expected(const Bytes& stream, std::size_t max, bool* malformed) {
  std::vector<Bytes> out;
  *malformed = false;
  std::size_t at = 0;
  while (stream.size() - at >= 2) {
    std::size_t length = std::size_t(stream[at] << 8 | stream[at + 1]);
    if (length == 0 || length > max) {
      *malformed = true;
      break;
    }
    if (stream.size() - at - 2 < length) break;
    out.emplace_back(stream.begin() + long(at + 2), stream.begin() + long(at + 2 + length));
    at += 2 + length;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t max = in.ConsumeIntegralInRange<std::size_t>(1, 600);
  const bool calls = in.ConsumeBool();
  const Bytes stream = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 2048));

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int failures = 0;
  // Time-out 0: a call takes what is already there and fails on anything missing.
  sim::ViccConnection connection(fds[0], 0, max);
  connection.SetFailureHandler([&](const std::string&) { ++failures; });
  bool malformed = false;
  std::vector<Bytes> expected = Expected(stream, max, &malformed);

  if (!calls) {
    // Framing: the stream arrives in chunks, each read as far as it goes.
    std::vector<Bytes> got;
    bool refused = false;  // a malformed length was found: the reader end takes nothing more
    fuzz::FeedInChunks(stream, in, [&](const std::uint8_t* chunk, std::size_t length) {
      if (refused) return;
      Check(write(fds[1], chunk, length) == ssize_t(length));
      for (;;) {
        Bytes message;
        auto status = connection.ReadSome(&message);
        if (status == sim::ViccConnection::ReadStatus::kDone) {
          got.push_back(message);
          continue;
        }
        // Nothing more yet; or the first malformed length, right behind the good messages.
        Check(status == sim::ViccConnection::ReadStatus::kPending ||
              (status == sim::ViccConnection::ReadStatus::kMalformed && malformed && got.size() == expected.size()));
        refused = status == sim::ViccConnection::ReadStatus::kMalformed;
        break;
      }
    });
    Check(got == expected);
    close(fds[1]);
    Bytes message;
    auto last = connection.ReadSome(&message);
    Check(last == (malformed ? sim::ViccConnection::ReadStatus::kMalformed : sim::ViccConnection::ReadStatus::kClosed));
    return 0;
  }

  // Card calls: the whole stream is what the card process has answered.
  Check(write(fds[1], stream.data(), stream.size()) == ssize_t(stream.size()));
  std::size_t taken = 0;
  while (in.remaining_bytes() > 0 && taken <= expected.size() + 1) {
    Bytes apdu = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 8));
    if (apdu.empty()) break;
    bool alive = connection.Alive();
    sim::ApduResult r = connection.Execute(apdu);
    if (alive && taken < expected.size() && expected[taken].size() >= 2) {
      const Bytes& m = expected[taken];
      Check(r.data == Bytes(m.begin(), m.end() - 2) && r.sw1 == m[m.size() - 2] && r.sw2 == m.back());
      Check(connection.Alive());
    } else {
      Check(r.data.empty() && r.sw1 == 0x6F && r.sw2 == 0x00);
      Check(!connection.Alive());
    }
    ++taken;
  }
  Check(failures == (connection.Alive() ? 0 : 1));
  close(fds[1]);
  return 0;
}
