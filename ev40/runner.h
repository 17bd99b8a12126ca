#pragma once
// The headless runner behind `ev40 run`.

#include "ev40/run_options.h"

namespace ev40 {

class FrontEnd;

// Loads the image, runs it with the script's events, writes the end-of-run
// outputs, and returns the process exit status. Messages go to stderr.
// A front end, if given, paces the run and trades inputs and outputs with it
// between slices (front_end.h).
int run_headless(const RunOptions& opts, FrontEnd* front_end = nullptr);

}  // namespace ev40
