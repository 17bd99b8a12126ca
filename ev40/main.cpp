// ev40: the bench program of the virtual S3CEV40 board.

#include <CLI/CLI.hpp>

#include <cstdio>

#include "ev40/run_options.h"
#include "ev40/runner.h"
#include "ev40/ui/web_ui.h"

int main(int argc, char** argv) {
  CLI::App app{"ev40: the virtual S3CEV40 board (S3C44B0X, ARM7TDMI at 64 MHz)", "ev40"};
  app.require_subcommand(1);
  ev40::RunOptions run_opts;
  CLI::App* run = ev40::add_run_command(app, run_opts);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line, like every other ev40 error.
    std::fprintf(stderr, "ev40: %s (see ev40 %s--help)\n", e.what(), run->parsed() ? "run " : "");
    return ev40::kExitUsage;
  }
  if (run->parsed()) {
    if (!run_opts.ui.web && (run_opts.ui.listen_given || run_opts.ui.speed_given)) {
      std::fprintf(stderr, "ev40: --listen and --speed go with --ui web (see ev40 run --help)\n");
      return ev40::kExitUsage;
    }
    return run_opts.ui.web ? ev40::ui::run_web(run_opts) : ev40::run_headless(run_opts);
  }
  return ev40::kExitUsage;
}
