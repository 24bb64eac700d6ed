// Measures one window program for bench/ui-bench.sh: starts it, reads one
// screen pixel (Xlib, every millisecond) until it shows the expected colour
// (the first frame), lets it settle, then takes its processor time over a
// span and its peak memory. Prints "first_frame_ms cpu_percent peak_mib".
// usage: kelo-ui-bench-probe X Y R G B SETTLE_S SPAN_S -- program [args...]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long total = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) total += std::stol(field);
  }
  return total;
}

double peak_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10 || std::string(argv[8]) != "--") {
    std::fprintf(stderr, "usage: kelo-ui-bench-probe X Y R G B SETTLE_S SPAN_S -- program [args...]\n");
    return 2;
  }
  const int x = std::atoi(argv[1]);
  const int y = std::atoi(argv[2]);
  const unsigned long want = (std::strtoul(argv[3], nullptr, 10) << 16) | (std::strtoul(argv[4], nullptr, 10) << 8) |
                             std::strtoul(argv[5], nullptr, 10);
  const double settle = std::atof(argv[6]);
  const double span = std::atof(argv[7]);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no X display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(display);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[9], argv + 9);
    _exit(127);
  }
  double first_frame_ms = -1.0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    XImage* image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long pixel = image != nullptr ? XGetPixel(image, 0, 0) & 0xFFFFFF : 0;
    if (image != nullptr) XDestroyImage(image);
    if (pixel == want) {
      first_frame_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(span));
  const long used = cpu_ticks(pid) - before;
  const double cpu_percent = 100.0 * static_cast<double>(used) / static_cast<double>(sysconf(_SC_CLK_TCK)) / span;
  const double peak = peak_mib(pid);
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  XCloseDisplay(display);
  std::printf("%.0f %.2f %.1f\n", first_frame_ms, cpu_percent, peak);
  return first_frame_ms < 0 ? 1 : 0;
}
