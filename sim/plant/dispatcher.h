// The platform's callback pool: the platform's own threads, on which the replies are called.
// Internal to the plant.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sim::plant {

// Runs callbacks on a small pool of threads, or on the caller's thread when synchronous or
// after the pool has been shut down.
class Dispatcher {
public:
    Dispatcher(unsigned threads, bool synchronous) : m_synchronous(synchronous)
    {
        if (synchronous) return;
        const unsigned count = threads == 0 ? 1 : threads;
        m_alive = count;
        m_threads.reserve(count);
        for (unsigned i = 0; i < count; ++i) m_threads.emplace_back([this] { Run(); });
    }
    ~Dispatcher() { Shutdown(); }
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void Post(std::function<void()> task)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_synchronous && m_alive > 0) {
                m_queue.push_back(std::move(task));
                m_wake.notify_one();
                return;
            }
        }
        task();
    }

    void WaitIdle()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return m_queue.empty() && m_running == 0; });
    }

    void Shutdown()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        // Joined from one thread only; a pool thread never shuts its own pool down (the platform
        // object that owns the pool is not reachable from a callback).
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_threads);
        }
        for (std::thread& thread : threads) thread.join();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                // Stopping and drained. Callbacks queued by a still-running callback are taken
                // by that callback's own thread, which is still alive.
                --m_alive;
                m_idle.notify_all();
                return;
            }
            std::function<void()> task = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_running;
            lock.unlock();
            task();
            task = nullptr;  // the reply and lists go here, outside the lock
            lock.lock();
            --m_running;
            if (m_queue.empty() && m_running == 0) m_idle.notify_all();
        }
    }

    const bool m_synchronous;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_queue;
    unsigned m_running = 0;
    unsigned m_alive = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace sim::plant
