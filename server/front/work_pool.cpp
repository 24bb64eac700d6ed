#include "front/work_pool.hpp"

#include <algorithm>
#include <cmath>

#include "metrics/metrics.hpp"
#include "storage/deadline.hpp"

namespace kelo::server {

namespace {

constexpr double USE_HALF_LIFE_SECONDS = 30;

}  // namespace

WorkPool::WorkPool(std::size_t threads, std::size_t queue_limit, bool counted, std::size_t per_source_limit,
                   std::function<void()> on_idle, std::chrono::milliseconds idle_after)
    : queue_limit_(queue_limit),
      per_source_limit_(per_source_limit),
      threads_count_(std::max<std::size_t>(threads, 1)),
      counted_(counted),
      on_idle_(std::move(on_idle)),
      idle_after_(idle_after) {
  for (std::size_t i = 0; i < threads_count_; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() { stop(); }

double WorkPool::use_now(Source& source, Clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - source.use_at).count();
  if (seconds > 0) {
    source.use *= std::exp2(-seconds / USE_HALF_LIFE_SECONDS);
    source.use_at = now;
  }
  return source.use;
}

double WorkPool::weight(Source& source, Clock::time_point now) const {
  double waited = 0;
  for (const Job& job : source.queued) waited += std::chrono::duration<double>(now - job.queued_at).count();
  return use_now(source, now) + waited;
}

WorkPool::Job WorkPool::take_job(Source& source, bool front, Clock::time_point now) {
  Job job = std::move(front ? source.queued.front() : source.queued.back());
  if (front) {
    source.queued.pop_front();
  } else {
    source.queued.pop_back();
  }
  --queued_;
  source.use = use_now(source, now) + std::chrono::duration<double>(now - job.queued_at).count();
  return job;
}

std::unordered_map<std::string, WorkPool::Source>::iterator WorkPool::next_source(Clock::time_point now) {
  auto best = sources_.end();
  double best_use = 0;
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    if (it->second.queued.empty()) continue;
    if (it->second.queued.front().granted && it->second.slots >= threads_count_) continue;
    const double use = weight(it->second, now);
    if (best == sources_.end() || use < best_use ||
        (use == best_use && it->second.queued.front().order < best->second.queued.front().order)) {
      best = it;
      best_use = use;
    }
  }
  return best;
}

bool WorkPool::try_submit(std::function<void()> job, std::function<void()> dropped, const std::string& source) {
  return queue(Job{std::move(job), {}, std::move(dropped), 0, {}}, source);
}

bool WorkPool::try_reserve(std::function<void(Slot)> granted, std::function<void()> dropped,
                           const std::string& source) {
  return queue(Job{{}, std::move(granted), std::move(dropped), 0, {}}, source);
}

bool WorkPool::queue(Job job, const std::string& source) {
  std::function<void()> pushed_out;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return false;
    const auto now = Clock::now();
    if (++submissions_ % 256 == 0) forget_idle_sources(now);
    auto [it, fresh] = sources_.try_emplace(source);
    Source& mine = it->second;
    if (fresh) mine.use_at = now;
    // Every request counts, the refused ones too: a source that keeps asking
    // weighs more than one that asks now and then. So does every second its
    // jobs wait: a source that keeps the queue full weighs more than one
    // that asks once, even when the wait slows its asking down.
    mine.use = use_now(mine, now) + 1;
    const bool named = !source.empty();
    // Beyond its share a source may queue only while nobody else waits (a
    // household or a cafe behind one address, alone); others push it back.
    const bool others_wait = queued_ > mine.queued.size();
    if (named && per_source_limit_ > 0 && mine.queued.size() >= per_source_limit_ && others_wait) return false;
    if (queued_ >= queue_limit_) {
      // Full: the newest job of the heaviest source gives way to a lighter
      // one.
      auto heaviest = sources_.end();
      double heaviest_use = 0;
      for (auto other = sources_.begin(); other != sources_.end() && named; ++other) {
        if (other->second.queued.empty()) continue;
        const double use = weight(other->second, now);
        if (heaviest == sources_.end() || use > heaviest_use) {
          heaviest = other;
          heaviest_use = use;
        }
      }
      if (heaviest == sources_.end() || heaviest == it || heaviest_use <= weight(mine, now)) return false;
      pushed_out = std::move(take_job(heaviest->second, false, now).dropped);
    }
    job.order = next_order_++;
    job.queued_at = now;
    mine.queued.push_back(std::move(job));
    ++queued_;
    ++changes_;
    publish_depth();
  }
  wake_.notify_one();
  if (pushed_out) pushed_out();
  return true;
}

void WorkPool::forget_idle_sources(Clock::time_point now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    Source& source = it->second;
    const bool faded = source.queued.empty() && source.running == 0 && source.slots == 0 && use_now(source, now) < 0.05;
    it = faded ? sources_.erase(it) : std::next(it);
  }
}

void WorkPool::stop() {
  // Dropped once the lock is let go: what they hold may give a slot back.
  std::unordered_map<std::string, Source> dropped;
  std::deque<Ready> not_run;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(sources_);
    not_run.swap(ready_);
    queued_ = 0;
    publish_depth();
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

void WorkPool::publish_depth() {
  if (counted_) metrics::set_hash_queue_depth(static_cast<std::int64_t>(queued_ + held_));
}

void WorkPool::give_back(Source* source) {
  {
    const std::lock_guard lock(mutex_);
    --held_;
    // A stopped pool has let its sources go.
    if (!stopping_ && source != nullptr) --source->slots;
    ++changes_;
    publish_depth();
  }
  wake_.notify_one();
}

WorkPool::Slot& WorkPool::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    source_ = std::exchange(other.source_, nullptr);
  }
  return *this;
}

void WorkPool::Slot::release() {
  if (pool_ != nullptr) std::exchange(pool_, nullptr)->give_back(std::exchange(source_, nullptr));
}

bool WorkPool::Slot::run(std::function<void()> job) {
  if (pool_ == nullptr) return false;
  {
    const std::lock_guard lock(pool_->mutex_);
    if (pool_->stopping_) return false;
    pool_->ready_.push_back(Ready{std::move(job), true});
  }
  pool_->wake_.notify_one();
  return true;
}

bool WorkPool::submit_ahead(std::function<void()> job) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return false;
    ready_.push_back(Ready{std::move(job), false});
  }
  wake_.notify_one();
  return true;
}

void WorkPool::run() {
  std::unique_lock lock(mutex_);
  // The changes seen when every queued source was at its share of slots.
  std::uint64_t stuck_at = changes_ - 1;
  const auto has_work = [&] { return stopping_ || !ready_.empty() || (can_start() && changes_ != stuck_at); };
  bool ran = false;  // a job since this thread was last idle
  for (;;) {
    if (ran && on_idle_) {
      if (!wake_.wait_for(lock, idle_after_, has_work)) {
        ran = false;
        lock.unlock();
        on_idle_();
        lock.lock();
        continue;
      }
    } else {
      wake_.wait(lock, has_work);
    }
    if (stopping_) return;
    if (!ready_.empty()) {
      // A slot's job (its thread was promised) or one that goes ahead.
      Ready ready = std::move(ready_.front());
      ready_.pop_front();
      ++running_;
      lock.unlock();
      if (ready.hashing_only) {
        const HashingOnly hashing_only;
        ready.job();
      } else {
        ready.job();
      }
      ready.job = nullptr;
      ran = true;
      lock.lock();
      --running_;
      continue;
    }
    const auto now = Clock::now();
    auto source = next_source(now);
    if (source == sources_.end()) {
      stuck_at = changes_;
      continue;
    }
    // A reference, not the iterator: a rehash keeps references valid, and a
    // source that runs a job or holds a slot is never forgotten.
    Source& chosen = source->second;
    Job taken = take_job(chosen, true, now);
    if (counted_) metrics::observe_hash_wait(now - taken.queued_at);
    ++held_;
    publish_depth();
    if (taken.granted) {
      ++chosen.slots;
      lock.unlock();
      {
        const HashingOnly hashing_only;
        taken.granted(Slot(this, &chosen));
        taken = Job{};
      }
      lock.lock();
      continue;
    }
    std::function<void()> job = std::move(taken.run);
    taken = Job{};
    ++chosen.running;
    ++running_;
    lock.unlock();
    job();
    job = nullptr;
    ran = true;
    lock.lock();
    --running_;
    --held_;
    --chosen.running;
    publish_depth();
  }
}

}  // namespace kelo::server
