// The I/O manager: IRPs and their processing, device and driver objects,
// the object namespace (names, symbolic links, device interfaces), file
// objects and work items.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "irp_pool.h"
#include "platform/nt.h"
#include "vk/system.h"

namespace vk {

class Kernel;

struct DeviceInfo {
  std::wstring name;
  PDEVICE_OBJECT lower = nullptr;  // the device this one is attached to
  int openHandles = 0;
  ULONG extensionSize = 0;
  bool deleted = false;
  // The Plug and Play manager has sent the stack IRP_MN_REMOVE_DEVICE: the
  // I/O manager sends this device no new create.
  bool removing = false;
  int opening = 0;  // creates sent to this device and not completed yet
  DEVICE_POWER_STATE devicePower = PowerDeviceD0;
  SYSTEM_POWER_STATE systemPower = PowerSystemWorking;
};

struct WorkItem {
  PDEVICE_OBJECT device;
  PIO_WORKITEM_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  bool queued = false;
};

struct DriverInfo {
  std::wstring name;
  void* module = nullptr;  // dlopen handle, or null for a linked-in driver
  std::unique_ptr<DRIVER_EXTENSION> extension;
};

struct InterfaceEntry {
  GUID guid;
  PDEVICE_OBJECT pdo;
  bool enabled = false;
};

class IoManager {
 public:
  explicit IoManager(Kernel& kernel);
  ~IoManager();
  IoManager(const IoManager&) = delete;
  IoManager& operator=(const IoManager&) = delete;

  // ---- IRPs (io.cpp)
  IrpPool irps;
  int completionDepth = 0;  // completion routines running on the current stack
  PIRP NewIrp(CCHAR stackSize) { return irps.Allocate(stackSize); }
  // Both defined and inlined in io.cpp, in the request calls that end a
  // request: the only callers.
  inline void DestroyIrp(PIRP irp);  // a live IRP
  IrpInfo* Info(PIRP irp) { return irps.Find(irp); }
  // The I/O manager's own processing once an IRP reached the top of its stack.
  inline void FinishIrp(PIRP irp, IrpInfo* info);  // `info`: the IRP's record
  // IoCancelIrp's work on a live IRP: marks it cancelled and calls its
  // cancel routine, if any (true then). The I/O manager cancels its own
  // requests (an application's) with it, with no preemption point: it knows
  // them live.
  bool Cancel(PIRP irp);
  // Sends open, cleanup or close for a file object and waits for it.
  NTSTATUS SendSynchronous(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR major);
  KSPIN_LOCK cancelLock = 0;

  // ---- objects and names
  std::unordered_map<PDEVICE_OBJECT, DeviceInfo> devices;
  std::unordered_map<PDRIVER_OBJECT, DriverInfo> drivers;
  std::map<std::wstring, PDEVICE_OBJECT> namedDevices;
  std::map<std::wstring, std::wstring> symbolicLinks;
  std::map<std::wstring, InterfaceEntry> interfaces;
  std::unordered_set<PFILE_OBJECT> files;
  // File objects of opens still in flight that their caller gave up on (a
  // deadlock): the open's thread takes them back when it ends, the I/O
  // manager frees those left at its end.
  std::unordered_set<PFILE_OBJECT> abandonedOpens;
  void FreeDevice(PDEVICE_OBJECT device);
  PDEVICE_OBJECT Resolve(const std::wstring& name) const;
  void ReleaseFile(PFILE_OBJECT file);
  int loadingDrivers = 0;  // DriverEntry routines running

  // ---- Plug and Play (pnp.cpp): surprise-removed stacks whose removal
  // waits for their last handle.
  std::set<PDEVICE_OBJECT> removeAfterLastHandle;
  int HandlesOnStack(PDEVICE_OBJECT pdo) const;
  void RemoveIfLastHandle(PDEVICE_OBJECT device);

  // ---- work items, run by the system worker thread
  std::unordered_map<PIO_WORKITEM, WorkItem*> workItems;
  std::deque<PIO_WORKITEM> workQueue;
  KEVENT workEvent{};
  void WorkerThread();

 private:
  Kernel& kernel_;
};

}  // namespace vk
