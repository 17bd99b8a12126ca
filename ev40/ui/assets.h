#pragma once
// The page's files, compiled into the program (the build turns
// ev40/ui/assets/ into ui_assets.cpp), so that no request reaches the file
// system.

#include <span>
#include <string_view>

namespace ev40::ui {

struct Asset {
  std::string_view path;  // "/", "/app.js", ...
  std::string_view type;  // Content-Type
  std::string_view body;
};

std::span<const Asset> assets();

}  // namespace ev40::ui
