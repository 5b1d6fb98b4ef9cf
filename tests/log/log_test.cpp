// The log family: which levels reach which sink, how pieces of text become
// lines, and the file kept under its size.
#include "tools/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vx7log {
namespace {

// A sink that keeps every line written to it, in order, so a test can compare exactly what reached
// it; emplace_back builds a std::string from the view, so the text stays after the call returns.
class Capture final : public Sink {
 public:
  void Write(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(ParseLevels, NamesMasksAndWhatIsRefused) {
  struct Case {
    const char* text;
    std::optional<unsigned> levels;
  };
  // Names ignore case and surrounding spaces, and a repeated name counts once. A number may be
  // decimal or hex, and "0x9" gives the same mask as kError|kDump. Any value above kAllLevels is
  // refused, and so are a trailing comma, another separator, and "all" mixed with names.
  const Case cases[] = {
      {"error", kError},
      {"error,info", kError | kInfo},
      {" Debug , DUMP ", kDebug | kDump},
      {"info,info", kInfo},
      {"all", kAllLevels},
      {"none", 0u},
      {"3", kError | kInfo},
      {"15", kAllLevels},
      {"0x9", kError | kDump},
      {"0", 0u},
      {"", std::nullopt},
      {"16", std::nullopt},  // a bit beyond the four
      {"0x10", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"verbose", std::nullopt},
      {"error,", std::nullopt},
      {"error;info", std::nullopt},
      {"error,all", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLevels(c.text), c.levels) << '"' << c.text << '"';
}

TEST(ParseLevels, ReadsBackEveryTextItGives) {
  EXPECT_EQ(LevelsText(kError | kDump), "error,dump");
  EXPECT_EQ(LevelsText(0), "none");
  // Since "15" parses to kAllLevels, this loop round-trips all sixteen masks through LevelsText
  // and back.
  for (unsigned levels = 0; levels <= kAllLevels; ++levels) EXPECT_EQ(ParseLevels(LevelsText(levels)), levels);
}

TEST(Log, WritesTheChosenLevelsWhereTheyAreRouted) {
  auto main = std::make_shared<Capture>(), side = std::make_shared<Capture>();
  // Every line gets the prefix "p: ". Only error and info are chosen at first, and all of them go
  // to main.
  Log log("p: ", kError | kInfo, main);
  auto everyLevel = [&] {
    log.Error("e %d", 1);
    log.Info("i %s", "two");
    log.Debug("d");
    log.Dump("x");
    // Print takes the level explicitly, so this one counts as info and formats 0xA as "0A".
    log.Print(kInfo, "%02X", 0xA);
  };
  everyLevel();
  EXPECT_EQ(main->lines, (std::vector<std::string>{"p: e 1", "p: i two", "p: 0A"}));
  EXPECT_FALSE(log.On(kDebug));

  main->lines.clear();
  log.SetLevels(kAllLevels);
  // Debug and dump now go to side, and error and info stay on main.
  log.Route(kDebug | kDump, side);
  everyLevel();
  EXPECT_EQ(main->lines, (std::vector<std::string>{"p: e 1", "p: i two", "p: 0A"}));
  EXPECT_EQ(side->lines, (std::vector<std::string>{"p: d", "p: x"}));

  // The side sink goes away: its levels go nowhere, the others on as before.
  main->lines.clear();
  side->lines.clear();
  // After Unroute, On(kDump) is false even though SetLevels chose every level, because a level is
  // on only when it is both chosen and routed to a sink.
  log.Unroute(side);
  EXPECT_FALSE(log.On(kDump));
  EXPECT_TRUE(log.On(kError));
  everyLevel();
  EXPECT_EQ(main->lines.size(), 3u);
  EXPECT_TRUE(side->lines.empty());

  log.SetLevels(kError);
  EXPECT_EQ(log.Levels(), unsigned(kError));
  main->lines.clear();
  everyLevel();
  EXPECT_EQ(main->lines, (std::vector<std::string>{"p: e 1"}));
}

TEST(Log, FormatsLongLinesWhole) {
  auto sink = std::make_shared<Capture>();
  Log log("p: ", kError, sink);
  // Ten thousand characters check that formatting is not cut to some fixed buffer.
  std::string big(10000, 'z');
  log.Error("%s!", big.c_str());
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_EQ(sink->lines[0], "p: " + big + "!");
}

TEST(LineJoiner, OneLineAMessageStampedWithItsFirstPiece) {
  using Line = std::pair<std::int64_t, std::string>;
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::string>> pieces;
    std::vector<Line> lines;
    std::size_t maxBytes = 4096;
  };
  // A line is stamped with the time of the piece holding its first byte. With a cap of 4,
  // "abcdefghij\n" gives abcd, efgh and ij, all at time 1. In the last case "abcd" fills the cap
  // and goes out at once, so the newline at time 2 ends an empty line.
  const Case cases[] = {
      {"pieces joined", {{1, "10 2"}, {2, " 60"}, {3, "\n"}}, {{1, "10 2 60"}}},
      {"a line begun after a newline keeps its own time", {{1, "x"}, {2, "y\nz"}, {3, "\n"}}, {{1, "xy"}, {2, "z"}}},
      {"carriage returns dropped", {{5, "ok\r\n"}}, {{5, "ok"}}},
      {"an empty message is an empty line", {{7, "\n"}}, {{7, ""}}},
      {"no newline: nothing yet", {{1, "half"}}, {}},
      {"cut at the cap", {{1, "abcdefghij\n"}}, {{1, "abcd"}, {1, "efgh"}, {1, "ij"}}, 4},
      {"exactly the cap, then the newline", {{1, "abcd"}, {2, "\n"}}, {{1, "abcd"}, {2, ""}}, 4},
  };
  for (const Case& c : cases) {
    std::vector<Line> got;
    LineJoiner joiner([&](std::int64_t t, std::string_view line) { got.emplace_back(t, line); }, c.maxBytes);
    for (const auto& [time, text] : c.pieces) joiner.Add(time, text);
    EXPECT_EQ(got, c.lines) << c.name;
  }
}

TEST(Stamp, SecondsToTheMicrosecond) {
  // The input is in nanoseconds, shown as seconds right-aligned in five columns: 123'456'789'012
  // becomes 123.456789, and the last 12 ns are dropped.
  EXPECT_EQ(Stamp(0), "[    0.000000]");
  EXPECT_EQ(Stamp(1'500'000'000), "[    1.500000]");
  EXPECT_EQ(Stamp(123'456'789'012), "[  123.456789]");
}

class FileSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    // Using the process id keeps concurrent runs apart, and TearDown removes the whole directory.
    dir_ = std::filesystem::temp_directory_path() / ("vx7log-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "driver.log").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A missing file reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(FileSinkTest, StartsAnewPastItsCapKeepingThePreviousFile) {
  std::string error;
  auto sink = FileSink(path_, 100, &error);
  ASSERT_TRUE(sink) << error;
  const std::string line(29, 'a');  // 30 bytes with its newline
  for (int i = 0; i < 3; ++i) sink->Write(line);
  EXPECT_EQ(Read(path_).size(), 90u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".1"));
  // This write brings the file to 120 bytes, past the cap of 100. The whole file, including that
  // last line, moves to ".1", and an empty file takes its place.
  sink->Write(line);  // 120 bytes: over the cap
  EXPECT_EQ(Read(path_ + ".1").size(), 120u);
  EXPECT_EQ(Read(path_), "");
  sink->Write("b");
  EXPECT_EQ(Read(path_), "b\n");
}

TEST_F(FileSinkTest, CountsWhatTheFileHeldBefore) {
  // The file starts with 96 bytes, so "more" plus its newline makes 101, over the cap, and the
  // sink rotates on its first write.
  std::ofstream(path_) << std::string(95, 'x') << '\n';
  std::string error;
  auto sink = FileSink(path_, 100, &error);
  ASSERT_TRUE(sink) << error;
  sink->Write("more");
  EXPECT_EQ(Read(path_ + ".1").size(), 101u);
  EXPECT_EQ(Read(path_), "");
}

TEST_F(FileSinkTest, SaysWhyItCannotOpen) {
  std::string error;
  // The parent directories do not exist, so FileSink returns an empty result and fills in error.
  EXPECT_FALSE(FileSink((dir_ / "no" / "such" / "dir").string(), 100, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace vx7log
