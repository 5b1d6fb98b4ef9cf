// The card applications: the processor cards' ISO/IEC 7816-4 file system
// and the memory cards' storage with its PIN.
#include <algorithm>

#include "card_parts.h"
#include "sim/card.h"

namespace sim {

using namespace cardparts;

namespace {

// Find resolves this ID to files_[0] whatever the current DF is.
constexpr std::uint16_t kMf = 0x3F00;

}  // namespace

// ---------------------------------------------------------------------------

FileSystem::FileSystem(std::uint64_t seed) : rng_(seed) {
  // The tree is the MF, EF 0001 (300 bytes), EF 0002 (64 zero bytes), and DF 5000 holding EF 5001
  // with a 16-character text.
  files_.push_back({kMf, kMf, true, false, {}});
  Bytes ef1(300);
  // The cast wraps, so byte 256 of EF 0001 is 0x00 again. The file is longer than a short Le of
  // 256, so the rest needs an offset.
  for (std::size_t i = 0; i < ef1.size(); ++i) ef1[i] = static_cast<std::uint8_t>(i);
  files_.push_back({0x0001, kMf, false, false, ef1});
  files_.push_back({0x0002, kMf, false, true, Bytes(64, 0x00)});
  files_.push_back({0x5000, kMf, true, false, {}});
  files_.push_back({0x5001, 0x5000, false, false, Text("SIMULATED CARD  ")});
}

// Only the selection is reset; file contents changed by UPDATE BINARY survive resets.
void FileSystem::Reset() {
  currentDf_ = kMf;
  currentEf_.reset();
}

// The search tries children of the current DF first, then children of the MF or the current DF
// itself. With MF current, selecting 5001 fails (its parent is 5000) and SELECT answers 6A 82.
// With 5000 current, it succeeds.
FileSystem::File* FileSystem::Find(std::uint16_t fid) {
  if (fid == kMf) return &files_[0];
  for (File& f : files_)
    if (f.fid == fid && f.parent == currentDf_ && f.fid != kMf) return &f;
  for (File& f : files_)
    if (f.fid == fid && (f.parent == kMf || f.fid == currentDf_) && f.fid != kMf) return &f;
  return nullptr;
}

// Looks up by ID alone, with no regard to the current DF, and returns the first match.
const Bytes* FileSystem::FileData(std::uint16_t fid) const {
  for (const File& f : files_)
    if (f.fid == fid) return &f.data;
  return nullptr;
}

// Builds tag 62 with a descriptor 82 (38 for a DF, 01 for an EF), the ID under 83, and for an EF
// its size under 80. EF 0001 gives 62 0B 82 01 01 83 02 00 01 80 02 01 2C.
Bytes FileSystem::Fci(const File& f) const {
  Bytes body = {0x82,
                0x01,
                static_cast<std::uint8_t>(f.df ? 0x38 : 0x01),
                0x83,
                0x02,
                static_cast<std::uint8_t>(f.fid >> 8),
                static_cast<std::uint8_t>(f.fid)};
  if (!f.df) {
    body.insert(body.end(),
                {0x80, 0x02, static_cast<std::uint8_t>(f.data.size() >> 8), static_cast<std::uint8_t>(f.data.size())});
  }
  Bytes fci;
  fci.reserve(2 + body.size());
  fci.push_back(0x62);
  fci.push_back(static_cast<std::uint8_t>(body.size()));
  fci.insert(fci.end(), body.begin(), body.end());
  return fci;
}

ApduResult FileSystem::Execute(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const Bytes& data,
                               int le) {
  if (cla != 0x00) return Sw(0x6E, 0x00);
  switch (ins) {
    case 0xA4: {  // SELECT
      if (p1 != 0x00) return Sw(0x6A, 0x86);
      if (p2 != 0x00 && p2 != 0x0C) return Sw(0x6A, 0x86);
      std::uint16_t fid;
      // Empty data selects the MF. Any other length than two is rejected with 67 00.
      if (data.empty()) fid = kMf;
      else if (data.size() == 2) fid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
      else return Sw(0x67, 0x00);
      File* f = Find(fid);
      if (!f) return Sw(0x6A, 0x82);
      // Selecting an EF also makes its parent the current DF, so relative selects that follow look
      // there.
      if (f->df) {
        currentDf_ = f->fid;
        currentEf_.reset();
      } else {
        currentEf_ = f->fid;
        currentDf_ = f->parent;
      }
      ApduResult r;
      // The FCI comes back only for P2 00 with an Le present, cut to Le. P2 0C or no Le gives no
      // data.
      if (p2 == 0x00 && le != -1) {
        r.data = Fci(*f);
        if (r.data.size() > static_cast<std::size_t>(le)) r.data.resize(static_cast<std::size_t>(le));
      }
      return r;
    }
    case 0xB0: {  // READ BINARY
      if (p1 & 0x80) return Sw(0x6A, 0x86);
      if (!currentEf_) return Sw(0x69, 0x86);
      if (le == -1) return Sw(0x67, 0x00);
      File* f = Find(*currentEf_);
      if (!f) return Sw(0x69, 0x86);
      // P1's high bit is refused above, so offsets run 0..0x7FFF.
      std::size_t offset = static_cast<std::size_t>(p1 << 8 | p2);
      if (offset >= f->data.size()) return Sw(0x6B, 0x00);
      std::size_t n = std::min(static_cast<std::size_t>(le), f->data.size() - offset);
      ApduResult r;
      r.data.assign(f->data.begin() + static_cast<long>(offset), f->data.begin() + static_cast<long>(offset + n));
      // A short read returns what is there with 62 82. For example, EF 0001 at offset 0x0100 with
      // Le 256 yields 44 bytes.
      if (n < static_cast<std::size_t>(le)) {
        r.sw1 = 0x62;
        r.sw2 = 0x82;
      }
      return r;
    }
    case 0xD6: {  // UPDATE BINARY
      if (p1 & 0x80) return Sw(0x6A, 0x86);
      if (!currentEf_) return Sw(0x69, 0x86);
      File* f = Find(*currentEf_);
      if (!f) return Sw(0x69, 0x86);
      if (!f->writable) return Sw(0x69, 0x82);
      if (data.empty()) return Sw(0x67, 0x00);
      std::size_t offset = static_cast<std::size_t>(p1 << 8 | p2);
      // Writes must fit inside the file; files never grow.
      if (offset + data.size() > f->data.size()) return Sw(0x6B, 0x00);
      std::copy(data.begin(), data.end(), f->data.begin() + static_cast<long>(offset));
      return Sw(0x90, 0x00);
    }
    case 0x84: {  // GET CHALLENGE
      if (p1 != 0 || p2 != 0) return Sw(0x6A, 0x86);
      if (le == -1) return Sw(0x67, 0x00);
      // An Le outside 1..32 is answered 6C 08.
      if (le < 1 || le > 32) return Sw(0x6C, 0x08);
      ApduResult r;
      for (int i = 0; i < le; ++i) r.data.push_back(rng_.Byte());
      return r;
    }
    default: return Sw(0x6D, 0x00);
  }
}

// ---------------------------------------------------------------------------

MemoryCard::MemoryCard(MemoryCardConfig config)
    : config_(std::move(config)), data_(config_.size, 0xFF), retriesLeft_(config_.retries) {}

// Every reset, warm or cold, clears verification, so a protected card needs VERIFY again before
// writing.
Bytes MemoryCard::Reset(bool warm) {
  (void)warm;
  active_ = true;
  verified_ = false;
  return config_.atr;
}

std::uint8_t MemoryCard::Read(std::size_t address, std::size_t length, Bytes* out) const {
  // Bounds are checked by subtracting, so a huge address plus length cannot wrap past the test.
  if (length == 0 || address >= data_.size() || length > data_.size() - address) return kBadAddress;
  out->assign(data_.begin() + static_cast<long>(address), data_.begin() + static_cast<long>(address + length));
  return kOk;
}

std::uint8_t MemoryCard::Write(std::size_t address, const Bytes& data) {
  if (data.empty() || address >= data_.size() || data.size() > data_.size() - address) return kBadAddress;
  // Only writes need the PIN; Read never checks it.
  if (Protected() && !verified_) return kPinRequired;
  std::copy(data.begin(), data.end(), data_.begin() + static_cast<long>(address));
  return kOk;
}

std::uint8_t MemoryCard::Verify(const Bytes& pin, std::uint8_t* retriesLeft) {
  if (!Protected()) {
    *retriesLeft = 0;
    return kOk;
  }
  if (retriesLeft_ == 0) {
    *retriesLeft = 0;
    return kLocked;
  }
  // A right PIN restores the full retry count.
  if (pin == config_.pin) {
    retriesLeft_ = config_.retries;
    verified_ = true;
    *retriesLeft = static_cast<std::uint8_t>(retriesLeft_);
    return kOk;
  }
  // With 3 retries, two wrong PINs answer kWrongPin with 2 and then 1 left. The third answers
  // kLocked, and later calls stay locked without counting down further.
  --retriesLeft_;
  verified_ = false;
  *retriesLeft = static_cast<std::uint8_t>(retriesLeft_);
  return retriesLeft_ ? kWrongPin : kLocked;
}
}  // namespace sim
