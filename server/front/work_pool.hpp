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
//
// What leaves the queue may also be a slot instead of a job (try_reserve):
// the promise that a thread will be free for its holder's job (Slot::run).
// The holder does its other work elsewhere (a login its storage steps) while
// it holds the slot: what is queued behind it waits, and its job runs as soon
// as it is given. A few slots beyond the threads (slot_margin) keep the
// threads busy while some holders do that other work; one source holds no
// more slots than there are threads, as it could hold no more threads when
// the whole work was one job.
#pragma once

#include <algorithm>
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
#include <utility>
#include <vector>

namespace kelo::server {

class WorkPool {
  struct Source;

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

  // A thread of the pool promised to its holder; given back when the holder
  // lets it go. Move-only.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), source_(std::exchange(other.source_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    [[nodiscard]] explicit operator bool() const { return pool_ != nullptr; }
    // Runs `job` on a thread of the pool, ahead of everything queued; the
    // slot stays held. False when the pool stopped. The job may not touch
    // storage (HashingOnly).
    [[nodiscard]] bool run(std::function<void()> job);
    // Gives the slot back without a job.
    void release();

   private:
    friend class WorkPool;
    Slot(WorkPool* pool, Source* source) : pool_(pool), source_(source) {}
    WorkPool* pool_ = nullptr;
    Source* source_ = nullptr;
  };

  // Slots granted beyond the threads: enough to keep every thread busy while
  // a few holders are busy elsewhere (a quarter of the threads, at least
  // one).
  [[nodiscard]] static std::size_t slot_margin(std::size_t threads) { return std::max<std::size_t>(1, threads / 4); }

  // Runs `job` before every queued job, beyond the queue's limit: for a step
  // of work that holds a slot of another pool (so there are at most as many
  // such steps as slots). False when the pool stopped.
  [[nodiscard]] bool submit_ahead(std::function<void()> job);

  // Queues a request for a slot, which is fair and limited as a job is.
  // `granted` is given the slot once it is the request's turn and a slot is
  // free (it runs on a thread of the pool and should only hand the slot on);
  // false as try_submit, and `dropped` as there.
  [[nodiscard]] bool try_reserve(std::function<void(Slot)> granted, std::function<void()> dropped = {},
                                 const std::string& source = {});

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    std::function<void()> run;
    std::function<void(Slot)> granted;  // a request for a slot, in place of `run`
    std::function<void()> dropped;
    std::uint64_t order = 0;
    Clock::time_point queued_at;
  };
  struct Source {
    std::deque<Job> queued;
    double use = 0;  // requests and seconds waited, fading
    Clock::time_point use_at;
    std::size_t running = 0;
    std::size_t slots = 0;  // granted and not given back
  };

  void run();
  [[nodiscard]] bool queue(Job job, const std::string& source);
  void give_back(Source* source);
  // Whether a queued request may leave the queue now, as far as the slots
  // go.
  [[nodiscard]] bool can_start() const { return queued_ > 0 && held_ < threads_count_ + slot_margin(threads_count_); }
  void publish_depth();
  [[nodiscard]] double use_now(Source& source, Clock::time_point now) const;
  // Its use with the seconds its queued jobs have waited so far.
  [[nodiscard]] double weight(Source& source, Clock::time_point now) const;
  // Takes the front or back job out of the queue, adding its wait to the
  // source's use.
  Job take_job(Source& source, bool front, Clock::time_point now);
  // The source whose front job runs next; sources_.end() when none is queued.
  // Sources at their share of slots wait.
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
  // Jobs running and slots granted; at most the threads and the margin.
  std::size_t held_ = 0;
  std::size_t threads_count_ = 1;
  // The jobs of slots, and jobs that go ahead, run before anything queued.
  struct Ready {
    std::function<void()> job;
    bool hashing_only = false;  // a slot's job
  };
  std::deque<Ready> ready_;
  // Counts the changes that may let a waiting request start (a request
  // queued, a slot given back): a thread that found every queued source at
  // its share waits for the next.
  std::uint64_t changes_ = 0;
  bool counted_ = false;
  bool stopping_ = false;
  std::function<void()> on_idle_;
  std::chrono::milliseconds idle_after_;
  std::vector<std::thread> threads_;
};

}  // namespace kelo::server
