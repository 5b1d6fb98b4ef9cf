// The program's parsing of what people type: hex, numbers, APDU forms and
// scripts, and the meaning it gives status words.
#include "tools/hex.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vx7 {
namespace {

TEST(ParseHex, AcceptsBlanksAndColonsBetweenPairs) {
  // Byte pairs may be separated by spaces, tabs or colons.
  EXPECT_EQ(ParseHex("00 84 00 00 08"), (Bytes{0x00, 0x84, 0x00, 0x00, 0x08}));
  EXPECT_EQ(ParseHex("3b:96\t1a"), (Bytes{0x3B, 0x96, 0x1A}));
  // A blank string, a lone digit, a non-hex digit, an 0x prefix and a sign are all refused, and
  // each failure prints the input that caused it.
  for (const char* bad : {"", " ", "0", "0G", "0x00", "00 8", "-1"}) EXPECT_FALSE(ParseHex(bad)) << bad;
}

TEST(ParseUnsigned, RefusesSignsTextAndOverflow) {
  EXPECT_EQ(ParseUnsigned("0"), 0u);
  // UINT64_MAX is the largest accepted value; one more, 18446744073709551616, counts as overflow
  // and is refused.
  EXPECT_EQ(ParseUnsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ParseUnsigned("0x10"), 16u);
  // Leading or trailing blanks make the text invalid, as does an 0x prefix with no digits after
  // it.
  for (const char* bad :
       {"", "abc", "-5", "+5", " 5", "5 ", "12x", "18446744073709551616", "12345678901234567890123", "0x", "0x-1"})
    EXPECT_FALSE(ParseUnsigned(bad)) << bad;
}

struct FormCase {
  const char* hex;
  // An empty kind marks bytes that CheckApdu must refuse with a non-empty error; nc and ne are
  // compared only for valid forms.
  const char* kind;  // empty: not an APDU
  std::size_t nc, ne;
};
// Prints a case as its hex, so a failure names the bytes instead of dumping the struct.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.hex; }

class ApduFormTest : public testing::TestWithParam<FormCase> {};

TEST_P(ApduFormTest, Case) {
  const FormCase& c = GetParam();
  ApduForm f = CheckApdu(*ParseHex(c.hex));
  // The error is streamed so that a wrongly refused APDU shows why it was refused.
  EXPECT_EQ(f.valid, *c.kind != 0) << f.error;
  if (!f.valid) {
    EXPECT_FALSE(f.error.empty());
    return;
  }
  EXPECT_STREQ(f.kind, c.kind);
  EXPECT_EQ(f.nc, c.nc);
  EXPECT_EQ(f.ne, c.ne);
}

// An Le byte of 00 means 256, so 0084000000 gives ne 256. In extended form, 00 followed by 0100
// gives 256 and 00 followed by 0000 gives 65536. In 00D6000000000211220000, Lc 0002 is followed by
// the two data bytes 1122 and then Le 0000. The test names come from the hex, prefixed with an
// underscore.
INSTANTIATE_TEST_SUITE_P(
    Iso7816, ApduFormTest,
    testing::Values(FormCase{"00", "", 0, 0}, FormCase{"008400", "", 0, 0}, FormCase{"00840000", "case 1", 0, 0},
                    FormCase{"0084000008", "case 2 short", 0, 8}, FormCase{"0084000000", "case 2 short", 0, 256},
                    FormCase{"00A4000C023F00", "case 3 short", 2, 0},
                    FormCase{"00A40000023F0000", "case 4 short", 2, 256},
                    FormCase{"00A400000C3F00", "", 0, 0},      // Lc 12, two bytes follow
                    FormCase{"00A40000023F000000", "", 0, 0},  // one byte too many
                    FormCase{"008400000000", "", 0, 0},        // extended marker without its length
                    FormCase{"00840000000100", "case 2 extended", 0, 256},
                    FormCase{"00840000000000", "case 2 extended", 0, 65536},
                    FormCase{"00D6000000000211220000", "case 4 extended", 2, 65536},
                    FormCase{"00D60000000002112233", "", 0, 0},  // extended Lc 2, three bytes
                    FormCase{"00D600000000001122", "", 0, 0}),   // extended Lc 0
    [](const testing::TestParamInfo<FormCase>& info) { return "_" + std::string(info.param.hex); });

TEST(ReadApduScript, CommentsBlankLinesAndTheLineOfAFault) {
  std::istringstream in("# a script\n00 84 00 00 08\n\n  00CA000000  # unknown\r\n");
  std::vector<ScriptLine> lines;
  std::string error;
  ASSERT_TRUE(ReadApduScript(in, &lines, &error)) << error;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, 2);
  EXPECT_EQ(lines[1].line, 4);
  EXPECT_EQ(lines[1].apdu, (Bytes{0x00, 0xCA, 0x00, 0x00, 0x00}));

  std::istringstream bad("0084000008\nreset\n");
  // Cleared so that the second script is checked on its own.
  lines.clear();
  EXPECT_FALSE(ReadApduScript(bad, &lines, &error));
  // The error names the line number and repeats the text that was not hex.
  EXPECT_EQ(error, "line 2: not hex: reset");
}

TEST(DescribeStatusWord, MeaningAndKind) {
  using K = StatusWord::Kind;
  struct {
    unsigned sw;
    K kind;
    const char* meaning;
  } cases[] = {
      {0x9000, K::kNormal, "normal processing"},
      {0x6110, K::kNormal, "normal processing, 16 bytes still available (GET RESPONSE)"},
      {0x6282, K::kWarning, "end of file or record reached before reading Ne bytes"},
      {0x63C2, K::kWarning, "warning, state changed: counter 2"},
      {0x6581, K::kError, "memory failure"},
      {0x6700, K::kError, "wrong length"},
      {0x6982, K::kError, "security status not satisfied"},
      {0x6A82, K::kError, "file or application not found"},
      {0x6A86, K::kError, "incorrect parameters P1-P2"},
      {0x6C08, K::kError, "wrong Le field: 8 bytes available"},
      {0x6D00, K::kError, "instruction code not supported or invalid"},
      {0x6E00, K::kError, "class not supported"},
      {0x6F00, K::kError, "no precise diagnosis"},
      {0x9F10, K::kProprietary, "proprietary"},
      {0x6000, K::kError, "not a status word ISO/IEC 7816-4 defines"},
  };
  for (const auto& c : cases) {
    // The high byte is SW1 and the low byte is SW2. For example, 0x6110 reports 0x10 = 16 bytes,
    // 0x63C2 reports counter 2 and 0x6C08 reports 8. An unknown 0x6000 still counts as an error.
    StatusWord sw = DescribeStatusWord(std::uint8_t(c.sw >> 8), std::uint8_t(c.sw));
    EXPECT_EQ(sw.kind, c.kind) << std::hex << c.sw;
    EXPECT_EQ(sw.meaning, c.meaning) << std::hex << c.sw;
  }
}

}  // namespace
}  // namespace vx7
