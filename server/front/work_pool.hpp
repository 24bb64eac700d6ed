// A few threads for the slow parts of a request (password hashing, storage),
// with a bounded queue: a job that does not fit is refused at once, so a flood
// of logins costs the flooder an immediate refusal instead of everyone a wait.
//
// Jobs may name their source (the caller's address as the limits key it).
// Then each source holds at most a few queued jobs (more only while no other
// source waits), and the next job run is the one of the lightest source: the
// one that asked least and waited least lately. Every request counts, refused
// ones too, and so does every second one of its jobs held a place in the queue
// (the count fades with a half-life of half a minute). A full queue makes room
// for a lighter source by dropping the newest job of the heaviest one. So a
// person who logs in now and then goes ahead of addresses that keep the queue
// full, however many they are and however slowly each of them asks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kelo::server {

class WorkPool {
 public:
  // `counted`: its depth and its jobs' waits are the hash-queue figures of
  // the metrics.
  // `per_source_limit`: queued jobs one named source may hold while others
  // wait (0: no limit). `on_idle`, when given, runs on a thread that ran a
  // job and then found nothing to do for `idle_after` (to give back what its
  // jobs keep between them, such as the hashing area).
  WorkPool(std::size_t threads, std::size_t queue_limit, bool counted, std::size_t per_source_limit = 0,
           std::function<void()> on_idle = {}, std::chrono::milliseconds idle_after = std::chrono::seconds(30));
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;
  ~WorkPool();

  // Queues a job; false (and the job is dropped) when the queue is full or
  // the pool stopped. `dropped` runs instead of the job when the job is taken
  // out of the queue again to make room for a lighter source.
  [[nodiscard]] bool try_submit(std::function<void()> job, std::function<void()> dropped = {},
                                const std::string& source = {});
  // Waits for the running jobs and drops the queued ones.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    std::function<void()> run;
    std::function<void()> dropped;
    std::uint64_t order = 0;
    Clock::time_point queued_at;
  };
  struct Source {
    std::deque<Job> queued;
    double use = 0;  // requests and seconds waited, fading
    Clock::time_point use_at;
    std::size_t running = 0;
  };

  void run();
  void publish_depth();
  [[nodiscard]] double use_now(Source& source, Clock::time_point now) const;
  // Its use with the seconds its queued jobs have waited so far.
  [[nodiscard]] double weight(Source& source, Clock::time_point now) const;
  // Takes the front or back job out of the queue, adding its wait to the
  // source's use.
  Job take_job(Source& source, bool front, Clock::time_point now);
  // The source whose front job runs next; sources_.end() when none is queued.
  std::unordered_map<std::string, Source>::iterator next_source(Clock::time_point now);
  // Forgets sources that hold nothing and whose use has faded.
  void forget_idle_sources(Clock::time_point now);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::unordered_map<std::string, Source> sources_;
  std::size_t queued_ = 0;
  std::uint64_t next_order_ = 0;
  std::uint64_t submissions_ = 0;
  std::size_t queue_limit_;
  std::size_t per_source_limit_;
  std::size_t running_ = 0;
  bool counted_ = false;
  bool stopping_ = false;
  std::function<void()> on_idle_;
  std::chrono::milliseconds idle_after_;
  std::vector<std::thread> threads_;
};

}  // namespace kelo::server
