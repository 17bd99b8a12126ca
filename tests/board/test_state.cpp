// The board as a value: a state saved at T and loaded into a fresh board
// runs on to T2 exactly as the board that never stopped, on both engines
// and across them; damaged files are refused with the board untouched.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ev40_paths.h"
#include "vboard/board/board.h"
#include "vboard/cpu/arm7tdmi.h"
#include "vboard/state/state_file.h"

namespace vboard::board {
namespace {

using cpu::Engine;
using cpu::Mode;

constexpr Picos kMs = soc::kPicosPerSecond / 1000;

// An input at a moment of virtual time.
struct Input {
  Picos at;
  std::function<void(Board&)> act;
};

struct Case {
  const char* name;
  std::string image;
  bool semihosting;
  uint32_t bounce_ms;
  Picos save_at, end_at;
  std::vector<Input> inputs;
  // Events that must be in the queue at the save (what is in flight).
  std::vector<std::string> in_flight = {};
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs from now to `to`, applying the inputs that fall in between.
void drive(Board& b, Picos to, const std::vector<Input>& inputs) {
  for (const Input& in : inputs) {
    if (in.at < b.now() || in.at >= to) continue;
    b.run_for(in.at - b.now());
    in.act(b);
  }
  if (to > b.now()) b.run_for(to - b.now());
}

BoardConfig config(const Case& c, Engine e) {
  BoardConfig cfg;
  cfg.engine = e;
  cfg.semihosting = c.semihosting;
  cfg.bounce_ms = c.bounce_ms;
  cfg.log = [](const std::string&) {};
  cfg.semihosting_out = [](std::string_view) {};
  return cfg;
}

// Everything a user could look at, compared one by one so that a failure
// says what differs.
void expect_same(Board& a, Board& b) {
  EXPECT_EQ(a.now(), b.now());
  EXPECT_EQ(a.bus().cycles, b.bus().cycles);
  EXPECT_EQ(a.stats().instructions, b.stats().instructions);
  EXPECT_EQ(a.cpu().cpsr(), b.cpu().cpsr());
  for (Mode m : {Mode::User, Mode::Fiq, Mode::Irq, Mode::Supervisor, Mode::Abort, Mode::Undefined}) {
    for (unsigned r = 0; r < 16; ++r) EXPECT_EQ(a.cpu().reg_banked(m, r), b.cpu().reg_banked(m, r)) << "r" << r;
    EXPECT_EQ(a.cpu().spsr_banked(m), b.cpu().spsr_banked(m));
  }
  EXPECT_EQ(a.read_block(0x0C000000, 8u << 20) == b.read_block(0x0C000000, 8u << 20), true) << "RAM differs";
  for (unsigned u = 0; u < 2; ++u) {
    EXPECT_EQ(a.uart_output(u), b.uart_output(u));
    EXPECT_EQ(a.uart_sent(u), b.uart_sent(u));
  }
  EXPECT_EQ(a.lcd_frame(), b.lcd_frame());
  EXPECT_EQ(a.segments(), b.segments());
  EXPECT_EQ(a.exited(), b.exited());
  EXPECT_EQ(a.scheduler().next_time(), b.scheduler().next_time());
}

size_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// Idle skip learns anew after a load (what it knows is a cache), so it may
// skip other passes than the straight run did: the count of instructions
// executed and of those skipped differ, their sum does not (stats compares
// it). The rest of the file must be the same byte for byte.
std::vector<uint8_t> without_idle_counts(std::vector<uint8_t> f) {
  // In the core's section: r0..r15, cpsr, fn, fc, fv, fz, pipe0, pipe1,
  // seq, the banks (199 bytes), then the instruction count.
  constexpr size_t kInsns = 199;
  for (const state::Section& s : state::sections(f)) {
    if (s.tag == "core") std::fill_n(f.begin() + s.offset + kInsns, 8, 0);
    if (s.tag == "idle") std::fill_n(f.begin() + s.offset, s.size, 0);
  }
  std::fill_n(f.end() - 4, 4, 0);  // and the checksum over them
  return f;
}

// Whether the saved queue holds an event of this name.
bool queued(const std::vector<uint8_t>& f, const std::string& name) {
  for (const state::Section& s : state::sections(f)) {
    if (s.tag != "scheduler") continue;
    const std::string bytes(f.begin() + s.offset, f.begin() + s.offset + s.size);
    // As the file has it: u32 length, then the name.
    const uint32_t n = static_cast<uint32_t>(name.size());
    std::string entry(4, '\0');
    std::memcpy(entry.data(), &n, 4);
    return bytes.find(entry + name) != std::string::npos;
  }
  return false;
}

std::vector<Case> cases() {
  const std::string arm = EV40_ARM_TESTS_DIR;
  auto key = [](unsigned k, bool down) { return [=](Board& b) { b.key(k, down); }; };
  auto button = [](Button s, bool down) { return [=](Board& b) { b.button(s, down); }; };
  std::vector<Case> v = {
      {"semihost_probe", arm + "/semihost_probe.elf", true, 0, 3 * kMs, 40 * kMs, {}},
      {"uart_flood", arm + "/uart_flood.elf", false, 0, 7 * kMs, 30 * kMs, {}},
      {"chip_probe", arm + "/chip_probe.elf", false, 0, 2 * kMs, 30 * kMs, {}},
      {"idle_probe", arm + "/idle_probe.elf", false, 0, 1500 * kMs, 3000 * kMs, {}},
      {"wheel_probe", arm + "/wheel_probe.elf", false, 5, 205 * kMs, 700 * kMs,
       {{200 * kMs, button(Button::Right, true)}, {450 * kMs, button(Button::Right, false)},
        {500 * kMs, key(3, true)}, {600 * kMs, key(3, false)}}},
      // The ride of docs/examples/ride.txt with contact bounce: saved 3 ms
      // into the right button's press, while its bounce burst, the wheel
      // timer and the RTC tick are all in flight.
      {"ride", EV40_FIRMWARE_ELF, false, 5, 6003 * kMs, 9 * 1000 * kMs,
       {{1500 * kMs, key(2, true)}, {1620 * kMs, key(2, false)},
        {2000 * kMs, key(2, true)}, {2120 * kMs, key(2, false)},
        {6000 * kMs, button(Button::Right, true)}, {8000 * kMs, button(Button::Right, false)}},
       {"timer underflow", "rtc tick", "rtc second", "right button"}},
  };
  // The core's own programs (tests/arm/cpu) in both states; on the board
  // their closing SWI reaches the boot monitor, which halts the run.
  for (const char* p : {"crc", "div64", "interwork", "softfloat", "sort"})
    for (const char* state : {"arm", "thumb"})
      v.push_back({p, arm + "/cpu/" + p + "-" + state + ".elf", false, 0, 1 * kMs, 10 * kMs, {}});
  return v;
}

class RoundTrip : public testing::TestWithParam<std::tuple<Case, Engine, Engine>> {};

TEST_P(RoundTrip, RestoredBoardRunsOnAsTheStraightRun) {
  const auto& [c, save_engine, load_engine] = GetParam();
  if ((save_engine == Engine::Fast || load_engine == Engine::Fast) && !cpu::fast_engine_available())
    GTEST_SKIP() << "no fast engine in this build";

  Board straight(config(c, save_engine));
  straight.load_elf(c.image);
  drive(straight, c.save_at, c.inputs);
  const std::vector<uint8_t> saved = straight.save_state();
  const Picos saved_at = straight.now();
  for (const std::string& ev : c.in_flight) EXPECT_TRUE(queued(saved, ev)) << ev << " is not in flight at the save";
  EXPECT_LT(saved.size(), 2u << 20);
  drive(straight, c.end_at, c.inputs);

  Board restored(config(c, load_engine));
  restored.load_elf(c.image);
  restored.load_state(saved);
  EXPECT_EQ(restored.now(), saved_at);
  // Saving again at once gives the same file: nothing lost on the way.
  const std::vector<uint8_t> again = restored.save_state();
  EXPECT_TRUE(again == saved) << "saved again, the state differs at byte " << first_difference(again, saved);
  drive(restored, c.end_at, c.inputs);

  expect_same(straight, restored);
  const std::vector<uint8_t> end_a = straight.save_state(), end_b = restored.save_state();
  EXPECT_TRUE(without_idle_counts(end_a) == without_idle_counts(end_b))
      << "the state files at the end differ at byte " << first_difference(end_a, end_b);
}

INSTANTIATE_TEST_SUITE_P(Programs, RoundTrip,
                         testing::Combine(testing::ValuesIn(cases()), testing::Values(Engine::Interp, Engine::Fast),
                                          testing::Values(Engine::Interp, Engine::Fast)),
                         [](const auto& info) {
                           const Case& c = std::get<0>(info.param);
                           std::string n = c.image.find("/cpu/") == std::string::npos
                                               ? c.name
                                               : c.image.substr(c.image.rfind('/') + 1, c.image.size() - c.image.rfind('/') - 5);
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n + "_" + cpu::engine_name(std::get<1>(info.param)) + "_to_" +
                                  cpu::engine_name(std::get<2>(info.param));
                         });

}  // namespace
}  // namespace vboard::board

namespace vboard::board {
namespace {

// Saved at moments spread over the ride (none chosen to be quiet: UART
// frames, redraws, interrupts and bounce land where they land), each state
// runs on to the same end as the straight run.
TEST(StateMoments, AnyMomentOfTheRideRunsOnTheSame) {
  std::vector<Case> all = cases();
  const Case& ride = *std::find_if(all.begin(), all.end(), [](const Case& c) { return std::string(c.name) == "ride"; });
  Board straight(config(ride, cpu::default_engine()));
  straight.load_elf(ride.image);
  std::vector<std::vector<uint8_t>> states;
  for (Picos t = 377 * kMs; t < ride.end_at; t += 1031 * kMs + 7777) {
    drive(straight, t, ride.inputs);
    states.push_back(straight.save_state());
  }
  drive(straight, ride.end_at, ride.inputs);
  const std::vector<uint8_t> end = without_idle_counts(straight.save_state());
  ASSERT_EQ(states.size(), 9u);
  for (size_t i = 0; i < states.size(); ++i) {
    Board restored(config(ride, cpu::default_engine()));
    restored.load_elf(ride.image);
    restored.load_state(states[i]);
    drive(restored, ride.end_at, ride.inputs);
    const std::vector<uint8_t> got = without_idle_counts(restored.save_state());
    EXPECT_TRUE(got == end) << "from the state saved at " << i << ": differs at byte " << first_difference(got, end);
  }
}

// A board part-way through the wheel probe, with a button bouncing.
std::unique_ptr<Board> busy_board(uint32_t bounce_ms = 5) {
  BoardConfig cfg;
  cfg.bounce_ms = bounce_ms;
  cfg.log = [](const std::string&) {};
  auto b = std::make_unique<Board>(cfg);
  b->load_elf(EV40_ARM_TESTS_DIR "/wheel_probe.elf");
  b->run_for(200 * kMs);
  b->button(Button::Right, true);
  b->run_for(2 * kMs);
  return b;
}

// Every byte the board saves outside its memories, changed in turn: a
// fresh board either refuses the file or takes the value and saves it back
// unchanged. A field that load() reads but does not keep (or save() writes
// from somewhere else) shows as a byte that does not survive.
TEST(StateFields, EverySavedByteSurvivesALoad) {
  auto src = busy_board();
  const std::vector<uint8_t> saved = src->save_state();
  auto dst = busy_board();
  size_t tried = 0, kept = 0;
  for (const state::Section& s : state::sections(saved)) {
    if (s.tag == "memory" || s.tag == "chip") continue;  // the chip's blocks come one by one
    for (size_t i = s.offset; i < s.offset + s.size; ++i) {
      std::vector<uint8_t> f = saved;
      f[i] ^= 1;  // a flag stays a flag
      state::reseal(f);
      ++tried;
      try {
        dst->load_state(f);
      } catch (const BoardError&) {
        continue;  // refused: the reader checked that value
      }
      ++kept;
      const std::vector<uint8_t> back = dst->save_state();
      ASSERT_TRUE(back == f) << "byte " << i - s.offset << " of section " << s.tag << " did not survive a load";
    }
  }
  EXPECT_GT(tried, 1000u);
  EXPECT_GT(kept, tried / 2);
}

// The bytes of a file changed in some way; resealed: with a valid checksum.
struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> change;
  const char* message;  // part of the error
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

size_t section_at(const std::vector<uint8_t>& f, const std::string& tag) {
  for (const auto& s : state::sections(f))
    if (s.tag == tag) return s.offset;
  return 0;
}

std::vector<Damage> damages() {
  auto resealed = [](std::function<void(std::vector<uint8_t>&)> f) {
    return [f](std::vector<uint8_t>& v) {
      f(v);
      state::reseal(v);
    };
  };
  return {
      {"empty", [](auto& v) { v.clear(); }, "too short"},
      {"cut_in_the_header", [](auto& v) { v.resize(10); }, "too short"},
      {"cut_in_half", [](auto& v) { v.resize(v.size() / 2); }, "checksum"},
      {"last_byte_missing", [](auto& v) { v.pop_back(); }, "checksum"},
      {"bad_magic", [](auto& v) { v[0] = 'X'; }, "bad magic"},
      {"other_version", resealed([](auto& v) { v[8] += 1; }), "format version"},
      {"one_byte_flipped", [](auto& v) { v[v.size() / 3] ^= 0x40; }, "checksum"},
      {"truncated_with_valid_checksum", resealed([](auto& v) { v.resize(v.size() - 40); }), "truncated"},
      {"bytes_after_the_end", resealed([](auto& v) { v.insert(v.end() - 4, {0, 0, 0}); }), "after the last section"},
      {"section_longer_than_the_file",
       resealed([](auto& v) {
         const size_t at = section_at(v, "core") - 4;
         v[at + 3] = 0x7f;
       }),
       "truncated"},
      {"fifo_count_out_of_range",
       resealed([](auto& v) {
         // UART0: the host queue's length (0), then the TX FIFO's 16 bytes, head and count.
         const size_t at = section_at(v, "UART0");
         v[at + 4 + 16 + 1] = 200;
       }),
       "FIFO count"},
      {"event_out_of_range",
       resealed([](auto& v) {
         // scheduler: four u64, the count, then the first event's id
         const size_t at = section_at(v, "scheduler") + 36;
         v[at + 3] = 0x10;
       }),
       "scheduler: event"},
      {"control_bytes_in_a_name",
       resealed([](auto& v) {
         // board: the model's length, then its text; a name from the file
         // is quoted in the message, escaped.
         const size_t at = section_at(v, "board") + 4;
         v[at + 1] = '\n';
         v[at + 2] = 0x07;
       }),
       "'S\\x0a\\x07"},
      // Values each section takes as they come but that do not fit the
      // rest: loaded, the board would run as no board can (the first three
      // hung a 1 ms run for minutes).
      {"an_event_long_overdue",
       resealed([](auto& v) {
         // scheduler: four u64, the count, the first event's id and name, then its time
         const size_t at = section_at(v, "scheduler") + 40;
         uint32_t name = 0;
         std::memcpy(&name, &v[at], 4);
         std::memset(&v[at + 4 + name], 0, 8);
       }),
       "overdue"},
      {"a_timer_tick_of_1_ps",
       resealed([](auto& v) {
         // PWM: three u32, then timer 0: two u16, u32, u16, three flags, the anchor, the tick
         const uint64_t one = 1;
         std::memcpy(&v[section_at(v, "PWM") + 33], &one, 8);
       }),
       "PWM: timer 0's clock"},
      {"an_mclk_the_pll_does_not_make",
       resealed([](auto& v) {
         // CLKPOW: four u32, then MCLK
         const uint64_t hz = 1;
         std::memcpy(&v[section_at(v, "CLKPOW") + 16], &hz, 8);
       }),
       "MCLK does not follow"},
      {"a_time_base_after_the_cycle_count",
       resealed([](auto& v) {
         std::memset(&v[section_at(v, "scheduler") + 8 + 7], 0x7f, 1);
       }),
       "time base"},
      {"a_thumb_pipeline_word_of_32_bits",
       resealed([](auto& v) {
         // core: r0..r15, CPSR, N, C, V, Z, then the pipeline
         const size_t at = section_at(v, "core");
         v[at + 64] |= 0x20;  // T
         v[at + 64 + 14 + 3] = 0x12;
       }),
       "Thumb pipeline word"},
      {"a_bigger_ram",
       resealed([](auto& v) {
         const size_t at = section_at(v, "memory") + 4;  // after the ROM's page count: its map
         (void)at;
         const size_t ram = section_at(v, "memory");
         v[ram] += 1;  // the ROM's page count
       }),
       "pages"},
  };
}

class Refused : public testing::TestWithParam<Damage> {};

TEST_P(Refused, WithOneLineAndTheBoardUntouched) {
  const Damage& d = GetParam();
  auto src = busy_board();
  std::vector<uint8_t> f = src->save_state();
  d.change(f);
  auto dst = busy_board(5);
  dst->run_for(50 * kMs);  // a state of its own, different from the file's
  const std::vector<uint8_t> before = dst->save_state();
  try {
    dst->load_state(f);
    FAIL() << "loaded";
  } catch (const BoardError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find(d.message), std::string::npos) << msg;
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    EXPECT_EQ(msg.rfind("state file: ", 0), 0u) << msg;
  }
  EXPECT_TRUE(dst->save_state() == before) << "the board changed";
  // And it runs on as if nothing happened.
  auto twin = busy_board(5);
  twin->run_for(50 * kMs);
  dst->run_for(30 * kMs);
  twin->run_for(30 * kMs);
  const auto a = dst->save_state(), b = twin->save_state();
  EXPECT_TRUE(a == b) << first_difference(a, b);
}

INSTANTIATE_TEST_SUITE_P(Damaged, Refused, testing::ValuesIn(damages()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StateFile, RefusesAnotherConfigurationOrImage) {
  auto src = busy_board(5);
  const std::vector<uint8_t> f = src->save_state();
  auto other_bounce = busy_board(0);
  const std::vector<uint8_t> before = other_bounce->save_state();
  try {
    other_bounce->load_state(f);
    FAIL() << "loaded";
  } catch (const BoardError& e) {
    EXPECT_NE(std::string(e.what()).find("another board configuration: bounce"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(other_bounce->save_state() == before);

  BoardConfig cfg;
  cfg.bounce_ms = 5;
  cfg.log = [](const std::string&) {};
  Board other_image(cfg);
  other_image.load_elf(EV40_ARM_TESTS_DIR "/idle_probe.elf");
  try {
    other_image.load_state(f);
    FAIL() << "loaded";
  } catch (const BoardError& e) {
    EXPECT_NE(std::string(e.what()).find("another image"), std::string::npos) << e.what();
  }
  // Without an image the state brings its own.
  Board bare(cfg);
  bare.load_state(f);
  EXPECT_EQ(bare.entry(), src->entry());
  bare.run_for(10 * kMs);
  src->run_for(10 * kMs);
  EXPECT_EQ(bare.bus().cycles, src->bus().cycles);
}

TEST(StateFile, FilesOnDiskAndTheirErrors) {
  auto src = busy_board();
  const std::string path = testing::TempDir() + "ev40-state-test.ev40state";
  src->save_state_file(path);
  auto dst = busy_board();
  dst->load_state_file(path);
  EXPECT_TRUE(dst->save_state() == src->save_state());
  std::remove(path.c_str());
  try {
    dst->load_state_file(path);
    FAIL();
  } catch (const BoardError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos) << e.what();
  }
  try {
    dst->save_state_file("/nonexistent-dir/x.ev40state");
    FAIL();
  } catch (const BoardError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot write"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vboard::board
