/*
 * Runs queued jobs on a fixed set of worker threads that share one mutex, a deque and two
 * condition variables. addJob pushes a job and wakes one worker. Each worker takes jobs in FIFO
 * order and runs them unlocked while counted in running. removeAllJobs and the destructor clear
 * the queue, and idle fires when running drops back to zero. Once stopping is set, a woken worker
 * returns without taking any queued job.
 */
#include "plugin/core/RequestPool.h"

#include "platform/ThreadName.h"

#include <algorithm>

namespace corvale
{
RequestPool::RequestPool (int threads, std::string threadName) : name (std::move (threadName))
{
    // A thread count of zero or less still starts one worker.
    for (int i = 0; i < std::max (1, threads); ++i)
        workers.emplace_back ([this] { work(); });
}

RequestPool::~RequestPool()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        stopping = true;
        queue.clear();
    }
    wake.notify_all();
    for (auto& worker : workers)
        worker.join();
}

void RequestPool::addJob (std::function<void()> job)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (stopping)
            return;
        queue.push_back (std::move (job));
    }
    wake.notify_one();
}

void RequestPool::removeAllJobs()
{
    std::unique_lock<std::mutex> lock (mutex);
    queue.clear();
    idle.wait (lock, [this] { return running == 0; });
}

void RequestPool::work()
{
    platform::nameCurrentThread (name.c_str());
    std::unique_lock<std::mutex> lock (mutex);
    for (;;)
    {
        wake.wait (lock, [this] { return stopping || ! queue.empty(); });
        if (stopping)
            return;
        auto job = std::move (queue.front());
        queue.pop_front();
        ++running;
        lock.unlock();
        try
        {
            job();
        }
        catch (...)
        {
            // A job reports its own failures; one that throws still frees its worker.
        }
        job = nullptr; // its captures go before the pool counts it done
        lock.lock();
        if (--running == 0)
            idle.notify_all();
    }
}
} // namespace corvale
