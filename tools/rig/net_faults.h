// The faults of a network serial port's server (rig::NetServer), by name.
#pragma once

namespace rig {

// What a server does wrong, for a while.
enum class NetFault : unsigned {
  kGarbage,         // random bytes, telnet commands among them, in its stream
  kBadSub,          // malformed subnegotiations of either option
  kSilence,         // sends nothing; what it held leaves when the spell ends
  kClose,           // closes the connection in the middle of its next reply
  kFarFuture,       // timed runs start far ahead
  kBeforeEpoch,     // timed runs start before the clock's beginning
  kSlowCharacter,   // timed runs take a second per character
  kTrickle,         // one byte at a time, a few milliseconds apart
  kDropModemState,  // modem state notifications lost (the lines are told again when the spell ends)
  kRepeatModemState,
  kCount
};
const char* NetFaultName(NetFault fault);

}  // namespace rig
