// The smart card library's analysis of an answer-to-reset as vx7 shows it:
// a summary line, a byte-by-byte breakdown, and JSON with the same content.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/smclib.h"
#include "tools/hex.h"
#include "vk/atr_analysis.h"

namespace vx7 {

// The analysis for this reader (9600, 19200 and 38400 bit/s).
vk::smclib::AtrAnalysis AnalyzeForReader(const Bytes& atr);

// "direct convention, T=1, F=372 D=1, N=0, negotiable mode, PTS Fl=1 Dl=1 (9600 bit/s)"
// or "not valid: WHY".
std::string AtrSummary(const vk::smclib::AtrAnalysis& a);

nlohmann::ordered_json AtrJson(const Bytes& atr, const vk::smclib::AtrAnalysis& a);

}  // namespace vx7
