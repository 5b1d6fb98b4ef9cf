// The verifier: rule reports, the spin locks' order, the records requests
// are inside, and the end-of-life checks.
#pragma once

#include <cstdint>
#include <deque>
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

  // ---- calls into drivers that are gone
  // Whether `routine` may be called back for `device` (null: none): a
  // routine inside an unloaded driver's module must not run (reported, and
  // false); one for a deleted device is reported (and, its memory gone,
  // not run either). `what` names the kind of routine in the report. The
  // one request a driver may pass down after deleting its device is its
  // removal: `irp`'s completion routine for it is called as it is.
  bool MayCall(const void* routine, PDEVICE_OBJECT device, const char* what, PIRP irp = nullptr) {
    // While no driver was unloaded and no device deleted, anything may be called.
    if (unloadedModules_.empty() && (!device || !devicesDeleted_)) return true;
    return MayCallChecked(routine, device, what, irp);
  }
  // The same for a DPC or work item: its context is checked as a device
  // only while it is one the I/O manager still holds.
  bool MayCallDeferred(const void* routine, const void* context, const char* what);
  // Bookkeeping for the above: a driver module about to be unmapped, one
  // just mapped (its range may be an unloaded one's), a device freed.
  void ModuleUnloading(void* module, const std::wstring& driverName);
  void ModuleLoaded(void* module);
  void DeviceFreed(PDEVICE_OBJECT device, const std::wstring& name);
  // A device was deleted (IoDeleteDevice): from now on a routine's device is
  // looked up before it is called.
  void DeviceDeleted() { devicesDeleted_ = true; }

  // ---- end of life: requests still held, pool never freed. Runs once.
  void TeardownChecks();

 private:
  struct RecordUse {
    int count = 0;
    std::string what;
  };

  struct ModuleRange {
    std::uintptr_t begin = 0, end = 0;
    std::string driver;
  };
  std::string Described(const void* routine, const char* what) const;
  bool MayCallChecked(const void* routine, PDEVICE_OBJECT device, const char* what, PIRP irp);

  Kernel& kernel_;
  std::vector<ModuleRange> unloadedModules_;
  std::deque<std::pair<PDEVICE_OBJECT, std::string>> freedDevices_;  // the most recent, by name
  std::set<std::pair<PKSPIN_LOCK, PKSPIN_LOCK>> lockOrder_;          // (held, then taken)
  std::unordered_map<const void*, RecordUse> recordsInUse_;
  bool teardownChecked_ = false;
  bool devicesDeleted_ = false;  // any device deleted since boot
};

}  // namespace vk
