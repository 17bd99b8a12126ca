#pragma once
// `ev40 run --ui web`: the run with the board's page.

#include "ev40/run_options.h"

namespace ev40::ui {

// Serves the page, runs the board paced to real time until the run ends or
// Ctrl-C, and returns the exit status as run_headless does.
int run_web(const RunOptions& opts);

}  // namespace ev40::ui
