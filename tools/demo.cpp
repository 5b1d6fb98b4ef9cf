// vx7 demo: a whole session on the built-in simulated reader.
#include "tools/atr_text.h"
#include "tools/commands.h"

namespace vx7 {

namespace {

// A processor card session: cold reset, protocol, some APDUs, power down.
bool CardSession(Machine& m, ULONG protocol, const std::vector<Bytes>& apdus) {
  // Failures are gathered with &= so that every step still runs and is shown.
  bool ok = true;
  Bytes atr;
  // The cold reset's output is the answer-to-reset, summarised on an indented line below the step.
  ok &= m.Control("IOCTL_SMARTCARD_POWER cold reset", rig::ioctl::Power(SCARD_COLD_RESET), &atr) == STATUS_SUCCESS;
  m.out().Line(std::string(16, ' ') + AtrSummary(AnalyzeForReader(atr)));
  Bytes selected;
  ok &= m.Control(std::string("IOCTL_SMARTCARD_SET_PROTOCOL ") + (protocol == SCARD_PROTOCOL_T1 ? "T=1" : "T=0"),
                  rig::ioctl::SetProtocol(protocol), &selected) == STATUS_SUCCESS;
  for (const Bytes& apdu : apdus) {
    Bytes reply;
    ok &= m.Control("IOCTL_SMARTCARD_TRANSMIT " + HexText(apdu), rig::ioctl::Transmit(protocol, apdu, 1024), &reply) ==
          STATUS_SUCCESS;
    // The first 8 bytes of the output come before the card's answer and are skipped when showing
    // it.
    if (reply.size() >= 8) m.out().Answer(HexText(reply.data() + 8, reply.size() - 8));
  }
  return ok;
}

// A failed boot ends the demo at once; any later failure only marks it failed.
int Demo(const SystemOptions& o, Output& out) {
  Machine m(o, out);
  out.Heading("boot");
  if (!m.Boot()) return kExitFailed;
  bool ok = true;

  out.Heading("reader identification");
  ok &= m.Control("IOCTL_SMARTCARD_GET_READER_TYPE", rig::ioctl::GetReaderType(16)) == STATUS_SUCCESS;
  ok &= m.Control("GET_ATTRIBUTE vendor name", rig::ioctl::GetAttribute(SCARD_ATTR_VENDOR_NAME, 32)) == STATUS_SUCCESS;

  out.Heading("wait for a card, insert a T=1 card");
  // IS_PRESENT starts before the card goes in, so it is still pending when the card arrives 2 s of
  // virtual time later, and Wait blocks until it completes.
  auto present = m.Start(rig::ioctl::IsPresent());
  m.reader()->InsertCard(sim::MakeT1Card(o.seed), 0, m.sys().Now() + 2 * vk::kSecond);
  m.sys().Wait(present);
  // Its status is shown but not counted in ok.
  m.Step("IOCTL_SMARTCARD_IS_PRESENT", present->status);
  ok &= CardSession(m, SCARD_PROTOCOL_T1, {{0x00, 0x84, 0x00, 0x00, 0x08}});

  out.Heading("remove it, insert a T=0 card");
  // IS_ABSENT likewise waits across the removal scheduled 1 s ahead.
  auto absent = m.Start(rig::ioctl::IsAbsent());
  m.reader()->RemoveCard(0, m.sys().Now() + vk::kSecond);
  m.sys().Wait(absent);
  m.Step("IOCTL_SMARTCARD_IS_ABSENT", absent->status);
  m.reader()->InsertCard(sim::MakeT0Card(o.seed), 0);
  ok &= CardSession(m, SCARD_PROTOCOL_T0,
                    {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x00},
                     {0x00, 0xA4, 0x00, 0x00, 0x02, 0x50, 0x01},
                     {0x00, 0xB0, 0x00, 0x00, 0x10}});

  out.Heading("a memory card through the vendor control");
  // The memory card replaces the T=0 card, and its presence is awaited before the power request.
  m.reader()->RemoveCard(0);
  m.reader()->InsertCard(sim::MakeMemoryCard(), 0, m.sys().Now() + vk::kSecond);
  present = m.Start(rig::ioctl::IsPresent());
  m.sys().Wait(present);
  ok &= m.Control("IOCTL_SMARTCARD_POWER cold reset", rig::ioctl::Power(SCARD_COLD_RESET)) == STATUS_SUCCESS;
  ok &= m.Control("IOCTL_SMARTCARD_MRV_MEM_TRANSMIT read 16 at 0",
                  rig::ioctl::MemTransmit({0x01, 0x00, 0x00, 0x10}, 64)) == STATUS_SUCCESS;

  out.Heading("the SAM through \\Device\\VX7SAM");
  ok &= m.Control("IOCTL_SMARTCARD_POWER cold reset (SAM)", rig::ioctl::Power(SCARD_COLD_RESET), nullptr, true) ==
        STATUS_SUCCESS;
  ok &= m.Control("IOCTL_SMARTCARD_SET_PROTOCOL T=0 (SAM)", rig::ioctl::SetProtocol(SCARD_PROTOCOL_T0), nullptr,
                  true) == STATUS_SUCCESS;
  ok &= m.Control("IOCTL_SMARTCARD_TRANSMIT 00 84 00 00 08 (SAM)",
                  rig::ioctl::Transmit(SCARD_PROTOCOL_T0, {0x00, 0x84, 0x00, 0x00, 0x08}, 64), nullptr,
                  true) == STATUS_SUCCESS;

  out.Heading("remove the card");
  absent = m.Start(rig::ioctl::IsAbsent());
  m.reader()->RemoveCard(0, m.sys().Now() + vk::kSecond);
  m.sys().Wait(absent);
  m.Step("IOCTL_SMARTCARD_IS_ABSENT", absent->status);
  Bytes state;
  // The final state is shown but, unlike the requests above, not counted in ok.
  m.Control("IOCTL_SMARTCARD_GET_STATE", rig::ioctl::GetState(), &state);

  out.Line(ok ? "\ndemo finished: every request succeeded" : "\ndemo finished with failures");
  // ok also goes into the output document beside the text line.
  out.document()["ok"] = ok;
  return ok ? kExitOk : kExitFailed;
}

}  // namespace

void AddDemoCommand(Program& program) {
  // The options sit in a shared_ptr held by the callback, because parsing fills them and the run
  // reads them after this function returns.
  auto o = std::make_shared<SystemOptions>();
  const Global& g = program.global();
  CLI::App* command = program.AddCommand("demo", "a whole session on the built-in simulated reader", [o, &g] {
    Output out(g);
    return out.Finish(Demo(*o, out));
  });
  // false: this command takes no --port.
  Program::AddSystemOptions(command, *o, false);
}

}  // namespace vx7
