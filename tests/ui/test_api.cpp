// The API's request bodies to commands: what each accepted form asks for,
// that random damage to a body never gets past the checks in any other
// way than as a well-formed command, and the console's byte mapping.

#include <gtest/gtest.h>

#include <random>

#include "ev40/ui/api.h"

namespace ev40::ui {
namespace {

constexpr Picos kMs = 1'000'000'000;
using Kind = Command::Kind;
using Edge = Command::Edge;

TEST(Api, AcceptedBodiesAskForTheirCommands) {
  struct Case {
    const char* body;
    Kind kind;
    unsigned code;
    Edge edge;
    Picos hold;
    const char* text;
  };
  const Case cases[] = {
      {R"({"key": 2})", Kind::Key, 2, Edge::Press, 100 * kMs, ""},
      {R"({"key": "a", "action": "down"})", Kind::Key, 10, Edge::Down, 100 * kMs, ""},
      {R"({"key": "F", "action": "up"})", Kind::Key, 15, Edge::Up, 100 * kMs, ""},
      {R"({"key": 0, "action": "press", "hold_ms": 1})", Kind::Key, 0, Edge::Press, 1 * kMs, ""},
      {R"({"key": 15, "hold_ms": 60000})", Kind::Key, 15, Edge::Press, 60000 * kMs, ""},
      {R"({"button": "left"})", Kind::Button, 0, Edge::Press, 100 * kMs, ""},
      {R"({"button": "right", "action": "down"})", Kind::Button, 1, Edge::Down, 100 * kMs, ""},
      {R"({"console": "70\n"})", Kind::Console, 0, Edge::Down, 0, "70\n"},
      {R"({"console": "a\u00f1o"})", Kind::Console, 0, Edge::Down, 0, "a\xf1o"},
      {R"({"console": "\u20ac"})", Kind::Console, 0, Edge::Down, 0, "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Parsed p = parse_input(c.body);
    ASSERT_TRUE(std::holds_alternative<std::vector<Command>>(p)) << std::get<std::string>(p);
    const auto& cs = std::get<std::vector<Command>>(p);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].kind, c.kind);
    EXPECT_EQ(cs[0].text, c.text);
    if (c.kind == Kind::Console) continue;
    EXPECT_EQ(cs[0].code, c.code);
    EXPECT_EQ(cs[0].edge, c.edge);
    if (c.edge == Edge::Press) {
      EXPECT_EQ(cs[0].hold, c.hold);
    }
  }
}

TEST(Api, TimelineBodiesSeekOrResume) {
  const std::pair<const char*, Picos> seeks[] = {
      {R"({"seek": 0})", 0},
      {R"({"seek": 12.5})", 12'500'000'000'000},
      {R"({"seek": 0.000000000001})", 1},
      {R"({"seek": "end"})", vboard::soc::kNever},
  };
  for (const auto& [body, at] : seeks) {
    SCOPED_TRACE(body);
    Parsed p = parse_timeline(body);
    ASSERT_TRUE(std::holds_alternative<std::vector<Command>>(p)) << std::get<std::string>(p);
    const auto& cs = std::get<std::vector<Command>>(p);
    ASSERT_EQ(cs.size(), 1u);
    EXPECT_EQ(cs[0].kind, Kind::Seek);
    EXPECT_EQ(cs[0].at, at);
  }
  Parsed r = parse_timeline(R"({"resume": true})");
  ASSERT_TRUE(std::holds_alternative<std::vector<Command>>(r));
  EXPECT_EQ(std::get<std::vector<Command>>(r)[0].kind, Kind::Resume);
  for (const char* bad : {"{}", R"({"seek": -1})", R"({"seek": 1e7})", R"({"seek": "start"})", R"({"seek": null})",
                          R"({"resume": false})", R"({"resume": 1})", R"({"seek": 1, "resume": true})",
                          R"({"at": 1})", "[]", "not json"})
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_timeline(bad))) << bad;
}

TEST(Api, ControlPutsAResetFirst) {
  Parsed p = parse_control(R"({"run": true, "speed": "max", "reset": true})");
  ASSERT_TRUE(std::holds_alternative<std::vector<Command>>(p));
  const auto& cs = std::get<std::vector<Command>>(p);
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].kind, Kind::Reset);
  EXPECT_EQ(cs[1].kind, Kind::Speed);
  EXPECT_EQ(cs[1].code, 0u);
  EXPECT_EQ(cs[2].kind, Kind::Run);
  EXPECT_TRUE(cs[2].run);
}

// Bytes of valid bodies flipped, dropped, doubled and cut, 20000 times: the
// parsers throw nothing, and whatever they accept is in range.
TEST(Api, DamagedBodiesAreRefusedOrWellFormed) {
  const std::string seeds[] = {
      R"({"key": 2, "action": "press", "hold_ms": 250})", R"({"button": "right", "action": "down"})",
      R"({"console": "hola\n"})", R"({"run": false, "speed": 100, "reset": true})",
      R"({"seek": 12.5})",
  };
  std::mt19937 rng(8040);
  for (int n = 0; n < 20000; ++n) {
    std::string b = seeds[rng() % std::size(seeds)];
    for (int edits = 1 + int(rng() % 4); edits > 0 && !b.empty(); --edits) {
      size_t at = rng() % b.size();
      switch (rng() % 4) {
        case 0: b[at] = char(rng()); break;
        case 1: b.erase(at, 1); break;
        case 2: b.insert(at, 1, b[at]); break;
        case 3: b.resize(at); break;
      }
    }
    SCOPED_TRACE(b);
    for (auto parse : {parse_input, parse_control, parse_timeline}) {
      Parsed p;
      ASSERT_NO_THROW(p = parse(b));
      if (auto* cs = std::get_if<std::vector<Command>>(&p)) {
        for (const Command& c : *cs) {
          if (c.kind == Kind::Key) {
            EXPECT_LE(c.code, 15u);
          }
          if (c.kind == Kind::Seek) {
            EXPECT_TRUE(c.at == vboard::soc::kNever || c.at < Picos(10'000'000) * 1'000'000'000'000) << c.at;
          }
          if (c.kind == Kind::Button) {
            EXPECT_LE(c.code, 1u);
          }
          if (c.kind == Kind::Speed) {
            EXPECT_TRUE(c.code == 0 || c.code == 1 || c.code == 10 || c.code == 100);
          }
          if (c.kind == Kind::Console) {
            EXPECT_TRUE(!c.text.empty() && c.text.size() <= kMaxConsoleText);
          }
          if (c.edge == Edge::Press) {
            EXPECT_TRUE(c.hold >= kMs && c.hold <= 60000 * kMs);
          }
        }
      } else {
        EXPECT_FALSE(std::get<std::string>(p).empty());
      }
    }
  }
}

TEST(Api, EveryConsoleByteSurvivesTheWayThroughUtf8) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  EXPECT_EQ(utf8_to_latin1(latin1_to_utf8(all)), all);
  EXPECT_EQ(latin1_to_utf8("\xf1"), "\xc3\xb1");
  EXPECT_EQ(utf8_to_latin1("\xc3"), "?");         // cut short
  EXPECT_EQ(utf8_to_latin1("\xe2\x82\xac!"), "?!");  // above U+00FF
  EXPECT_EQ(utf8_to_latin1("\xff" "a"), "?a");
}

}  // namespace
}  // namespace ev40::ui
