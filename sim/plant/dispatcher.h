// The platform's callback pool: the platform's own threads, on which the replies are called.
// Internal to the plant.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace sim::plant {

// Runs callbacks on a small pool of threads, or on the caller's thread when synchronous or once
// the pool is shutting down.
//
// A read is posted from inside the source call, which the add-on makes under its lock: posting
// must not wait for the pool. Each thread has a queue of its own, with a lock that only the
// poster and the few threads looking for work take, for the time of one push or pop; a post goes
// to a thread that looks for work if there is one, else to an idle thread, else to the next in
// turn, and a thread that runs dry takes work from the others before it sleeps. Neither a post
// nor a thread looking at another's queue waits for a queue's lock that someone holds (the post
// takes the next free queue). A sleeping thread is woken after the poster has let go of the
// queue's lock, and only the thread the task went to (or, when that one is busy, one idle
// thread) is woken.
class Dispatcher {
    static constexpr size_t kLine = 64;  // a cache line

public:
    // The most threads a pool has: one bit each in a word tells which are idle, which look.
    static constexpr unsigned kMaxThreads = 64;

    Dispatcher(unsigned threads, bool synchronous) : m_synchronous(synchronous)
    {
        if (synchronous) return;
        const unsigned count = threads == 0 ? 1 : threads > kMaxThreads ? kMaxThreads : threads;
        m_workers.reserve(count);
        for (unsigned i = 0; i < count; ++i) m_workers.push_back(std::make_unique<Worker>());
        m_threads.reserve(count);
        for (unsigned i = 0; i < count; ++i) m_threads.emplace_back([this, i] { Run(i); });
    }
    ~Dispatcher() { Shutdown(); }
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void Post(std::function<void()> task)
    {
        if (m_synchronous) {
            task();
            return;
        }
        // Counted before the stop is looked at, so that a thread that stops waits for this post
        // to land in a queue (see Run) or sees that it runs here.
        m_posting.fetch_add(1);
        if (m_stopping.load()) {
            m_posting.fetch_sub(1);
            task();
            return;
        }
        m_pending.fetch_add(1);
        const size_t count = m_workers.size();
        // A thread that looks for work takes it without a wake-up; one that sleeps is next best;
        // else the next in turn. One word each tells which threads look and which are idle.
        size_t target;
        if (const uint64_t spinning = m_spinning.load(); spinning != 0) {
            target = static_cast<size_t>(__builtin_ctzll(spinning));
        } else if (const uint64_t idle = m_idleThreads.load(); idle != 0) {
            target = static_cast<size_t>(__builtin_ctzll(idle));
        } else {
            target = m_next.fetch_add(1, std::memory_order_relaxed) % count;
        }
        // The post waits for no thread that holds a queue's lock (to take from it): the next
        // queue whose lock is free takes the task instead, and only when none is free does the
        // post wait, for the first choice's.
        std::unique_lock<std::mutex> lock(m_workers[target]->mutex, std::try_to_lock);
        for (size_t i = 1; i < count && !lock.owns_lock(); ++i) {
            const size_t at = (target + i) % count;
            std::unique_lock<std::mutex> other(m_workers[at]->mutex, std::try_to_lock);
            if (!other.owns_lock()) continue;
            target = at;
            lock = std::move(other);
        }
        if (!lock.owns_lock()) lock = std::unique_lock<std::mutex>(m_workers[target]->mutex);
        Worker& worker = *m_workers[target];
        bool wake = false;
        {
            const std::unique_lock<std::mutex> held = std::move(lock);
            worker.queue.push_back(std::move(task));
            // In the one order of every thread's looks and marks (see Take).
            worker.queued.store(worker.queue.size());
            wake = worker.sleeping;
            worker.sleeping = false;
        }
        if (wake) worker.wake.notify_one();
        m_posting.fetch_sub(1);
        if (wake) return;
        // The target is awake, maybe busy. A thread that looks at the queues takes the task if the
        // target does not (it looks once more after it stops looking); else an idle thread is
        // nudged, which either sees the task when it looks once more before sleeping or is seen
        // idle here.
        // A target that is idle looks at its own queue before it sleeps: no one else is woken for
        // it.
        if (m_spinning.load() != 0) return;
        const uint64_t idle = m_idleThreads.load();
        if ((idle & Bit(target)) != 0) return;
        const uint64_t others = idle & ~Bit(target);
        if (others == 0) return;
        Worker& other = *m_workers[static_cast<size_t>(__builtin_ctzll(others))];
        bool nudge = false;
        {
            std::lock_guard<std::mutex> lock(other.mutex);
            nudge = other.sleeping;
            other.sleeping = false;
            other.nudged = true;
        }
        if (nudge) other.wake.notify_one();
    }

    // Until every callback posted so far (and every one they post) has run and gone.
    void WaitIdle()
    {
        m_idleWaiters.fetch_add(1);
        {
            std::unique_lock<std::mutex> lock(m_idleMutex);
            m_idle.wait(lock, [this] { return m_pending.load() == 0; });
        }
        m_idleWaiters.fetch_sub(1);
    }

    void Shutdown()
    {
        m_stopping.store(true);
        for (const std::unique_ptr<Worker>& worker : m_workers) {
            {
                std::lock_guard<std::mutex> lock(worker->mutex);
                worker->sleeping = false;
                worker->nudged = true;
            }
            worker->wake.notify_one();
        }
        // Joined from one thread only; a pool thread never shuts its own pool down (the platform
        // object that owns the pool is not reachable from a callback).
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_joinMutex);
            threads.swap(m_threads);
        }
        for (std::thread& thread : threads) thread.join();
    }

private:
    // Each on cache lines of its own: a thread's queue and flags are written by it and by the
    // posters to it, and no other thread's writes should take its lines away.
    struct alignas(kLine) Worker {
        std::mutex mutex;  // the queue and the two flags below
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
        std::atomic<size_t> queued{0};  // the queue's length, for a look without the lock
        bool sleeping = false;  // waiting on `wake`
        bool nudged = false;  // asked to look for work (or to stop) before it sleeps again
    };

    // The bit of a thread in m_idleThreads and m_spinning.
    static uint64_t Bit(size_t worker) { return uint64_t{1} << worker; }

    // A task from the thread's own queue, else one taken from another's: the oldest, so that no
    // read waits long behind later ones. A queue that looks empty is passed by without its lock,
    // which a poster (inside the add-on's lock) may want at that moment. A post that this look
    // misses is seen by the poster's look at the idle threads after it, as both looks follow the
    // marks in one order (the queue's length is stored before the poster looks, the thread's idle
    // mark made before it looks here). Another thread's queue whose lock is held is passed by
    // too, unless the pool stops (`all`): its holder takes from it or posts to it (and then looks
    // for an idle thread), and a queue with tasks has an owner that is awake.
    std::function<void()> Take(size_t self, bool all = false)
    {
        std::function<void()> task;
        const size_t count = m_workers.size();
        for (size_t i = 0; i < count && !task; ++i) {
            Worker& worker = *m_workers[(self + i) % count];
            if (worker.queued.load() == 0) continue;
            std::unique_lock<std::mutex> lock(worker.mutex, std::defer_lock);
            if (i == 0 || all) {
                lock.lock();
            } else if (!lock.try_lock()) {
                continue;
            }
            if (worker.queue.empty()) continue;
            task = std::move(worker.queue.front());
            worker.queue.pop_front();
            worker.queued.store(worker.queue.size(), std::memory_order_relaxed);
        }
        return task;
    }

    void RunTask(std::function<void()>& task)
    {
        task();
        task = nullptr;  // the reply and lists go here, before the task counts as done
        if (m_pending.fetch_sub(1) == 1 && m_idleWaiters.load() > 0) {
            std::lock_guard<std::mutex> lock(m_idleMutex);
            m_idle.notify_all();
        }
    }

    // A thread that runs dry looks at the queues for a little while before it sleeps: a post
    // that comes meanwhile needs no wake-up, which the poster would make inside the source call.
    bool Spin(size_t self)
    {
        // Two at a time at most: the others sleep at once and leave the processors to the rest.
        if (m_spinners.fetch_add(1) >= kSpinners) {
            m_spinners.fetch_sub(1);
            return false;
        }
        const uint64_t bit = Bit(self);
        m_spinning.fetch_or(bit);
        bool found = false;
        const auto until = std::chrono::steady_clock::now() + kSpin;
        do {
            for (const std::unique_ptr<Worker>& worker : m_workers) {
                if (worker->queued.load(std::memory_order_relaxed) != 0) found = true;
            }
            if (found || m_stopping.load(std::memory_order_relaxed)) break;
            for (int i = 0; i < 8; ++i) Pause();
        } while (std::chrono::steady_clock::now() < until);
        m_spinning.fetch_and(~bit);
        m_spinners.fetch_sub(1);
        return found;
    }

    static void Pause()
    {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    static constexpr std::chrono::microseconds kSpin{30};
    static constexpr unsigned kSpinners = 2;

    void Run(size_t self)
    {
#if defined(__linux__)
        // A woken platform thread does not take the processor from the thread that woke it, which
        // posted from inside the add-on's lock: that thread goes on and lets go of the lock.
        sched_param batch{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
#endif
        Worker& me = *m_workers[self];
        const uint64_t bit = Bit(self);
        bool idle = false;  // this thread's bit in m_idleThreads
        auto setIdle = [&](bool now) {
            if (now == idle) return;
            idle = now;
            if (now) {
                m_idleThreads.fetch_or(bit);
            } else {
                m_idleThreads.fetch_and(~bit);
            }
        };
        for (;;) {
            std::function<void()> task = Take(self);
            if (!task) {
                // Idle first, then one more look: a post that missed this thread's idle mark is
                // in a queue by the time of that look.
                setIdle(true);
                task = Take(self);
            }
            if (task) {
                setIdle(false);
                RunTask(task);
                continue;
            }
            if (!m_stopping.load()) {
                Spin(self);
                task = Take(self);
                if (task) {
                    setIdle(false);
                    RunTask(task);
                    continue;
                }
            }
            if (m_stopping.load()) {
                // Stopping and nothing to take: a post that started before the stop was seen
                // lands in a queue first; after it, this thread looks once more.
                while (m_posting.load() != 0) std::this_thread::yield();
                task = Take(self, true);
                if (task) {
                    RunTask(task);
                    continue;
                }
                // Callbacks posted by a still-running callback are taken by that callback's own
                // thread, which looks once more before it ends.
                setIdle(false);
                return;
            }
            std::unique_lock<std::mutex> lock(me.mutex);
            if (me.queue.empty() && !me.nudged && !m_stopping.load()) {
                me.sleeping = true;
                me.wake.wait(lock, [&me] { return !me.sleeping; });
            }
            me.nudged = false;
            lock.unlock();
            setIdle(false);
        }
    }

    const bool m_synchronous;
    std::vector<std::unique_ptr<Worker>> m_workers;
    // Apart by who writes them: the posters (m_next, m_posting), the threads as they go idle or
    // look for work (m_idleThreads, m_spinning, m_spinners), both (m_pending); read mostly (m_stopping).
    alignas(kLine) std::atomic<size_t> m_next{0};
    std::atomic<size_t> m_posting{0};
    alignas(kLine) std::atomic<uint64_t> m_idleThreads{0};  // threads that found no work: a post goes there first
    alignas(kLine) std::atomic<uint64_t> m_spinning{0};  // threads looking at the queues before they sleep
    std::atomic<unsigned> m_spinners{0};
    alignas(kLine) std::atomic<size_t> m_pending{0};  // posted and not yet run and gone
    std::atomic<size_t> m_idleWaiters{0};
    alignas(kLine) std::atomic<bool> m_stopping{false};
    std::mutex m_idleMutex;
    std::condition_variable m_idle;
    std::mutex m_joinMutex;
    std::vector<std::thread> m_threads;
};

}  // namespace sim::plant
