#include "test_hooks.hpp"

#include <atomic>

namespace kelo::server {
namespace {

// Atomic: an in-process test turns a hook while the previous test's pool
// threads may still be reading it.
std::atomic<bool> cheapest{false};
std::atomic<JobHook> launcher_hook{nullptr};

}  // namespace

void set_cheapest_password_cost(bool on) { cheapest.store(on, std::memory_order_relaxed); }
bool cheapest_password_cost() { return cheapest.load(std::memory_order_relaxed); }

void set_launcher_job_hook(JobHook hook) { launcher_hook.store(hook, std::memory_order_relaxed); }
JobHook launcher_job_hook() { return launcher_hook.load(std::memory_order_relaxed); }

}  // namespace kelo::server
