// What a reader.conf entry says beyond the device: pcscd passes DEVICENAME
// to the handler as it is written, so options ride on it after the device,
// each after an '@' (pcscd's reader.conf takes letters, digits and
// \ / - . _ @ : in a value):
//
//   DEVICENAME  rfc2217://127.0.0.1:4000@controls:all@log:debug.dump
//
//   log:LEVELS     levels of the handler's log added for this entry, as
//                  VX7_IFD_LOG_LEVEL names them but joined by dots (or the
//                  mask); that variable, when set, decides alone
//   controls:all   lets clients send this reader the vendor controls that
//                  change it for every client (the line rate, and the
//                  reader's own commands carried by the memory-card
//                  transmit); controls:card, the default, refuses them.
//                  VX7_IFD_CONTROLS=all in pcscd's environment does the
//                  same for every reader.
//
// Names no type of the emulated kernel nor of pcsc-lite.
#pragma once

#include <string>

namespace vx7ifd {

struct EntryOptions {
  std::string device;           // DEVICENAME up to its first ';'
  unsigned levels = 0;          // log=: the levels to add
  bool readerControls = false;  // controls=all, or VX7_IFD_CONTROLS=all
  std::string error;            // options not understood (ignored), for the log
};

EntryOptions ParseDeviceName(const std::string& deviceName);

}  // namespace vx7ifd
