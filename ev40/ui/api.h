#pragma once
// The page's JSON API: request bodies to commands, and the board's view to
// JSON. Every request is checked whole before anything is posted, so a bad
// one changes nothing.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ev40/ui/exchange.h"

namespace ev40::ui {

constexpr size_t kMaxBody = 4096;        // bytes of a POST body
constexpr size_t kMaxConsoleText = 1024; // bytes of one console input

// The commands a POST /api/input or /api/control body asks for, or why it
// is refused (a message for the 400 reply).
using Parsed = std::variant<std::vector<Command>, std::string>;
Parsed parse_input(std::string_view body);
Parsed parse_control(std::string_view body);
// POST /api/timeline: {"seek": seconds} or {"seek": "end"} (the newest
// moment), {"resume": true} (go on from here, the future discarded).
Parsed parse_timeline(std::string_view body);

// GET /api/state: the view and the console bytes from `console_from`.
std::string state_json(const View& v, uint64_t console_from, const std::string& console, uint64_t console_next);
// The part of the state the page's stream sends on every change (no console).
std::string view_json(const View& v);
// The serial line carries bytes, which the API shows as Latin-1 (the
// font's own code page): byte n is character U+00nn, so every byte
// survives the trip through JSON's UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// Back: a character above U+00FF, or bad UTF-8, becomes '?'.
std::string utf8_to_latin1(std::string_view text);

}  // namespace ev40::ui
