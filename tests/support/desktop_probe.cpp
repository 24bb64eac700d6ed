// A helper program of the Windows desktop checks: runs the window's own
// "choose folder" and "open folder" actions without the window.
//   kelo-desktop-probe pick            the folder picker; prints "PICKED <folder>" or "CANCELLED"
//   kelo-desktop-probe open <folder>   shows the folder in the file manager; prints "OPENED"
// On failure the action's status text goes to standard error and the exit code is 1.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "platform/process.hpp"
#include "ui/model/actions.hpp"
#include "ui/model/app_state.hpp"
#include "ui/tasks/result_queue.hpp"
#include "ui/tasks/tasks.hpp"

int main(int argc, char** argv) {
  using namespace kelo;
  const std::vector<std::string> args = platform::command_line_arguments(argc, argv);
  ui::AppState state;
  auto [tx, rx] = ui::make_result_queue();
  state.results_tx = std::move(tx);
  state.results_rx = std::move(rx);
  if (args.size() == 2 && args[1] == "pick") {
    // The picker runs on a worker, as in the window; its answer arrives as a
    // result.
    ui::choose_mods_folder(state);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (state.picking_folder && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ui::apply_results(state, ui::Clock::now());
    }
    if (state.status_is_error) {
      platform::write_stderr(state.status + "\n");
      return 1;
    }
    platform::write_stdout(state.install_dir.empty() ? "CANCELLED\n" : "PICKED " + state.install_dir + "\n");
    return 0;
  }
  if (args.size() == 3 && args[1] == "open") {
    state.install_dir = args[2];
    ui::open_mods_folder(state);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (state.showing_folder && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ui::apply_results(state, ui::Clock::now());
    }
    if (state.status_is_error) {
      platform::write_stderr(state.status + "\n");
      return 1;
    }
    platform::write_stdout("OPENED\n");
    return 0;
  }
  return 2;
}
