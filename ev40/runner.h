#pragma once
// The headless runner behind `ev40 run`.

#include "ev40/run_options.h"

namespace ev40 {

// Loads the image, runs it with the script's events, writes the end-of-run
// outputs, and returns the process exit status. Messages go to stderr.
int run_headless(const RunOptions& opts);

}  // namespace ev40
