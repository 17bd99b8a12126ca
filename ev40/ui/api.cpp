#include "ev40/ui/api.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>

namespace ev40::ui {
namespace {

using nlohmann::json;

constexpr Picos kPicosPerMs = 1'000'000'000;
constexpr unsigned kMaxHoldMs = 60'000;

// The body as a JSON object whose keys are all in `allowed`, or why not.
std::variant<json, std::string> object(std::string_view body, std::initializer_list<std::string_view> allowed) {
  if (body.size() > kMaxBody) return std::string("body too large");
  json j = json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return std::string("not JSON");
  if (!j.is_object()) return std::string("not a JSON object");
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (auto a : allowed) known = known || it.key() == a;
    if (!known) return "unknown field '" + it.key() + "'";
  }
  return j;
}

// "down", "up" or "press" [hold_ms], into c; false if not one of those.
bool edge(const json& j, Command& c, std::string& why) {
  std::string action = "press";
  if (j.contains("action")) {
    if (!j["action"].is_string()) return why = "action must be down, up or press", false;
    action = j["action"].get<std::string>();
  }
  if (action == "down") c.edge = Command::Edge::Down;
  else if (action == "up") c.edge = Command::Edge::Up;
  else if (action == "press") c.edge = Command::Edge::Press;
  else return why = "action must be down, up or press", false;
  unsigned hold = 100;
  if (j.contains("hold_ms")) {
    if (c.edge != Command::Edge::Press) return why = "hold_ms goes with press", false;
    const json& h = j["hold_ms"];
    if (!h.is_number_unsigned() || h.get<uint64_t>() < 1 || h.get<uint64_t>() > kMaxHoldMs)
      return why = "hold_ms must be 1.." + std::to_string(kMaxHoldMs), false;
    hold = h.get<unsigned>();
  }
  c.hold = Picos(hold) * kPicosPerMs;
  return true;
}

}  // namespace

Parsed parse_input(std::string_view body) {
  auto o = object(body, {"key", "button", "console", "action", "hold_ms"});
  if (auto* why = std::get_if<std::string>(&o)) return *why;
  const json& j = std::get<json>(o);
  int kinds = int(j.contains("key")) + int(j.contains("button")) + int(j.contains("console"));
  if (kinds != 1) return std::string("give exactly one of key, button, console");
  Command c;
  std::string why;
  if (j.contains("console")) {
    if (j.size() != 1) return std::string("console takes no other field");
    if (!j["console"].is_string()) return std::string("console must be a string");
    c.kind = Command::Kind::Console;
    c.text = utf8_to_latin1(j["console"].get<std::string>());
    if (c.text.empty() || c.text.size() > kMaxConsoleText)
      return "console text must be 1.." + std::to_string(kMaxConsoleText) + " bytes";
    return std::vector<Command>{c};
  }
  if (j.contains("key")) {
    // A scancode 0..15, or the key's label: one hex digit.
    const json& k = j["key"];
    c.kind = Command::Kind::Key;
    if (k.is_number_unsigned() && k.get<uint64_t>() <= 15) {
      c.code = k.get<unsigned>();
    } else if (k.is_string() && k.get<std::string>().size() == 1 &&
               std::isxdigit(static_cast<unsigned char>(k.get<std::string>()[0]))) {
      c.code = unsigned(std::stoul(k.get<std::string>(), nullptr, 16));
    } else {
      return std::string("key must be 0..15 or one hex digit");
    }
  } else {
    const json& b = j["button"];
    c.kind = Command::Kind::Button;
    if (b == "left") c.code = 0;
    else if (b == "right") c.code = 1;
    else return std::string("button must be left or right");
  }
  if (!edge(j, c, why)) return why;
  return std::vector<Command>{c};
}

Parsed parse_control(std::string_view body) {
  auto o = object(body, {"run", "speed", "reset"});
  if (auto* why = std::get_if<std::string>(&o)) return *why;
  const json& j = std::get<json>(o);
  if (j.empty()) return std::string("give run, speed or reset");
  std::vector<Command> out;
  // Reset first, so that {"reset": true, "run": true} restarts a paused board.
  if (j.contains("reset")) {
    if (j["reset"] != true) return std::string("reset must be true");
    Command c;
    c.kind = Command::Kind::Reset;
    out.push_back(c);
  }
  if (j.contains("speed")) {
    const json& s = j["speed"];
    Command c;
    c.kind = Command::Kind::Speed;
    if (s == "max") c.code = 0;
    else if (s == 1 || s == 10 || s == 100) c.code = s.get<unsigned>();
    else return std::string("speed must be 1, 10, 100 or \"max\"");
    out.push_back(c);
  }
  if (j.contains("run")) {
    if (!j["run"].is_boolean()) return std::string("run must be true or false");
    Command c;
    c.kind = Command::Kind::Run;
    c.run = j["run"].get<bool>();
    out.push_back(c);
  }
  return out;
}

Parsed parse_timeline(std::string_view body) {
  auto o = object(body, {"seek", "resume"});
  if (auto* why = std::get_if<std::string>(&o)) return *why;
  const json& j = std::get<json>(o);
  if (j.size() != 1) return std::string("give seek or resume");
  Command c;
  if (j.contains("resume")) {
    if (j["resume"] != true) return std::string("resume must be true");
    c.kind = Command::Kind::Resume;
    return std::vector<Command>{c};
  }
  const json& t = j["seek"];
  c.kind = Command::Kind::Seek;
  if (t == "end") {
    c.at = vboard::soc::kNever;
  } else if (t.is_number() && std::isfinite(t.get<double>()) && t.get<double>() >= 0 && t.get<double>() < 1e7) {
    // Seconds, to the picosecond a double holds there.
    c.at = Picos(std::llround(t.get<double>() * 1e12));
  } else {
    return std::string("seek must be seconds (0 up to 10^7) or \"end\"");
  }
  return std::vector<Command>{c};
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(char(b));
    } else {
      out.push_back(char(0xc0 | (b >> 6)));
      out.push_back(char(0x80 | (b & 0x3f)));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      out.push_back('?');
      ++i;
      continue;
    }
    unsigned cp = len == 1 ? b : b & (0x7f >> len);
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      ok = ok && (c >> 6) == 2;
      cp = (cp << 6) | (c & 0x3f);
    }
    out.push_back(ok && cp <= 0xff ? char(cp) : '?');
    i += ok ? len : 1;
  }
  return out;
}

namespace {

json view_object(const View& v) {
  json j;
  j["time"] = double(v.time) / 1e12;
  j["time_ps"] = v.time;
  j["running"] = v.running;
  j["debugger"] = v.debugger;
  if (v.speed == 0) j["speed"] = "max";
  else j["speed"] = v.speed;
  j["rtf"] = std::isfinite(v.rtf) ? v.rtf : 0.0;
  j["load"] = v.load;
  j["leds"] = {{"left", v.led_left}, {"right", v.led_right}};
  j["segments"] = v.segments;
  j["lcd_seq"] = v.lcd_seq;
  j["resets"] = v.resets;
  j["console_end"] = v.console_end;
  j["console_in"] = v.console_in;
  j["keys"] = v.keys;
  j["buttons"] = {{"left", v.button_left}, {"right", v.button_right}};
  j["published_ms"] = v.published_ms;
  j["lag_ms"] = v.lag_ms;
  if (!v.ended.empty()) j["ended"] = v.ended;
  j["reset_at"] = double(v.reset_at) / 1e12;
  j["reset_at_ps"] = v.reset_at;
  j["screen"] = v.screen;
  j["timeline"] = {{"on", v.timeline.on},
                   {"start", double(v.timeline.start) / 1e12},
                   {"end", double(v.timeline.end) / 1e12},
                   {"start_ps", v.timeline.start},
                   {"end_ps", v.timeline.end},
                   {"past", v.timeline.past}};
  return j;
}

}  // namespace

std::string view_json(const View& v) { return view_object(v).dump(); }

std::string state_json(const View& v, uint64_t console_from, const std::string& console, uint64_t console_next) {
  json j = view_object(v);
  j["console"] = {{"from", console_from}, {"next", console_next}, {"text", latin1_to_utf8(console)}};
  return j.dump();
}

}  // namespace ev40::ui
