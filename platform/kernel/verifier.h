// The verifier: rule reports, the spin locks' order, the records requests
// are inside, and the end-of-life checks.
#pragma once

#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/nt.h"
#include "vk/system.h"

namespace vk {

class Kernel;

class Verifier {
 public:
  explicit Verifier(Kernel& kernel) : kernel_(kernel) {}

  // Reports a broken rule (and prints it unless the options say not to).
  void Report(Rule rule, std::string message);
  std::vector<Violation> violations;

  // ---- spin locks: held per context, and the order they were taken in
  void LockAcquired(PKSPIN_LOCK lock, bool cancelLock);
  void LockReleased(PKSPIN_LOCK lock);
  void ForgetLock(PKSPIN_LOCK lock);
  // Forgets the order of the locks inside [begin, end), memory being freed.
  void ForgetLocksIn(const void* begin, const void* end);

  // ---- records a request is inside (NoteRecordInUse)
  void RecordInUse(const void* record, const char* what);
  void RecordDone(const void* record);
  bool InUse(const void* record) const;
  // Reports a record in use inside [begin, end) that is being freed.
  void CheckRecordsFreed(const void* begin, const void* end, const char* how);

  // ---- end of life: requests still held, pool never freed. Runs once.
  void TeardownChecks();

 private:
  struct RecordUse {
    int count = 0;
    std::string what;
  };

  Kernel& kernel_;
  std::set<std::pair<PKSPIN_LOCK, PKSPIN_LOCK>> lockOrder_;  // (held, then taken)
  std::unordered_map<const void*, RecordUse> recordsInUse_;
  bool teardownChecked_ = false;
};

}  // namespace vk
