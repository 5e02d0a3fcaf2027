// The search threads of the explorer.
#include "sim/host/explorer/worker_pool.h"

#include <algorithm>
#include <utility>

namespace host::explorer {

// Runs posted tasks on a fixed set of threads sharing one mutex-guarded queue; each task runs
// outside the lock, so it holds up neither Post nor the other threads.
WorkerPool::WorkerPool()
{
    // Six cores give 3 threads; an unknown count, reported as 0, still gives 1.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_changed.notify_all();
    for (std::thread& thread : m_threads) thread.join();
}

void WorkerPool::Post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_changed.notify_one();
}

void WorkerPool::Run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_tasks.empty() || m_ending; });
            // Empty here means m_ending is set; tasks still queued run first, and the destructor's
            // join waits for them.
            if (m_tasks.empty()) return;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

}  // namespace host::explorer
