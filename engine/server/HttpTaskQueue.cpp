/*
 * Runs HTTP tasks on a pool of threads that starts with the minimum count and adds one thread per
 * enqueue, up to the maximum, when queued tasks outnumber waiting workers. One mutex guards the
 * queue, the thread list, the idle count and the stopping flag, and the condition variable wakes
 * workers. After shutdown, new tasks are dropped, queued ones still run, and every thread is
 * joined.
 */
#include "engine/server/HttpTaskQueue.h"

namespace corvale
{
// The maximum is raised to the minimum when given lower: (4, 2) gives a fixed pool of 4.
HttpTaskQueue::HttpTaskQueue (std::size_t minimumWorkers, std::size_t maximumWorkers)
    : minimum (minimumWorkers), maximum (std::max (minimumWorkers, maximumWorkers))
{
    std::lock_guard<std::mutex> lock (mutex);
    for (std::size_t i = 0; i < minimum; ++i)
        workers.emplace_back ([this] { workerLoop(); });
}

HttpTaskQueue::~HttpTaskQueue()
{
    shutdown();
}

void HttpTaskQueue::enqueue (std::function<void()> task)
{
    std::lock_guard<std::mutex> lock (mutex);
    if (stopping)
        return;
    tasks.push_back (std::move (task));
    // Every worker stays for the pool's life; the pool only grows while all are busy.
    if (idleWorkers < tasks.size() && workers.size() < maximum)
        workers.emplace_back ([this] { workerLoop(); });
    wake.notify_one();
}

void HttpTaskQueue::shutdown()
{
    std::vector<std::thread> joining;
    {
        std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
        // Threads are taken out under the lock but joined outside it, because draining workers
        // still need that mutex.
        joining.swap (workers);
    }
    wake.notify_all();
    for (auto& worker : joining)
        if (worker.joinable())
            worker.join();
}

void HttpTaskQueue::workerLoop()
{
    for (;;)
    {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock (mutex);
            ++idleWorkers;
            wake.wait (lock, [this] { return stopping || ! tasks.empty(); });
            --idleWorkers;
            // Finish what was accepted before stopping, so no connection is dropped unanswered.
            if (tasks.empty())
                return;
            task = std::move (tasks.front());
            tasks.pop_front();
        }
        task();
    }
}
} // namespace corvale
