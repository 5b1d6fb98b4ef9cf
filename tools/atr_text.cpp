/*
 * Presents the library's analysis of an answer-to-reset as one text line or as JSON.
 * AnalyzeForReader runs the analysis with this reader's three data rates. AtrSummary and AtrJson
 * only read the result and list the offered protocols from its bit mask.
 */
#include "tools/atr_text.h"

#include <cstdio>

namespace vx7 {

namespace {

std::string Protocols(const vk::smclib::AtrAnalysis& a, const char* separator) {
  std::string list;
  // Bit t of offered means T=t is offered: with bits 0 and 1 set and "," as separator, this gives
  // "0,1".
  for (int t = 0; t < 16; ++t)
    if (a.offered & (1u << t)) list += (list.empty() ? "" : separator) + std::to_string(t);
  return list;
}

}  // namespace

vk::smclib::AtrAnalysis AnalyzeForReader(const Bytes& atr) {
  // Static storage, so the rates stay alive after the call.
  static const std::uint32_t kRates[] = {9600, 19200, 38400};
  vk::smclib::AtrReader reader;
  reader.dataRates = kRates;
  return vk::smclib::AnalyzeAtr(atr, reader);
}

std::string AtrSummary(const vk::smclib::AtrAnalysis& a) {
  // An invalid analysis shows only its error, none of the fields below.
  if (!a.valid) return std::string("answer-to-reset not valid: ") + a.error;
  char text[256];
  // Built in a 256-byte buffer, so snprintf cuts a longer line.
  std::snprintf(text, sizeof text, "%s convention, T=%s, F=%u D=%u, N=%u, %s mode, PTS Fl=%u Dl=%u (%u bit/s)",
                a.inverse ? "inverse" : "direct", Protocols(a, ",").c_str(), a.f, a.d, a.n,
                a.specific ? "specific" : "negotiable", a.ptsFl, a.ptsDl, a.ptsRate);
  return text;
}

nlohmann::ordered_json AtrJson(const Bytes& atr, const vk::smclib::AtrAnalysis& a) {
  nlohmann::ordered_json protocols = nlohmann::ordered_json::array();
  for (int t = 0; t < 16; ++t)
    if (a.offered & (1u << t)) protocols.push_back(t);
  // An Fi or Di of 0 becomes "reserved", and tck_ok is null rather than a verdict when the
  // analysis says no TCK is needed.
  nlohmann::ordered_json j = {
      {"atr", HexText(atr)},
      {"valid", a.valid},
      {"convention", a.inverse ? "inverse" : "direct"},
      {"protocols", protocols},
      {"Fi", a.f ? nlohmann::ordered_json(a.f) : nlohmann::ordered_json("reserved")},
      {"Di", a.d ? nlohmann::ordered_json(a.d) : nlohmann::ordered_json("reserved")},
      {"FI", a.fi},
      {"DI", a.di},
      {"N", a.n},
      {"WI", a.wi},
      {"IFSC", a.ifsc},
      {"CWI", a.cwi},
      {"BWI", a.bwi},
      {"EDC", (a.edc & 1) ? "CRC" : "LRC"},
      {"specific", a.specific},
      {"historical", HexCompact(Bytes(a.historical, a.historical + a.historicalLength))},
      {"tck_ok", a.tckNeeded ? nlohmann::ordered_json(a.tckOk) : nlohmann::ordered_json(nullptr)},
      {"pts", {{"Fl", a.ptsFl}, {"Dl", a.ptsDl}, {"rate", a.ptsRate}}},
      {"state", a.state == SCARD_SPECIFIC ? "specific" : "negotiable"},
      {"error", a.error},
  };
  return j;
}

}  // namespace vx7
