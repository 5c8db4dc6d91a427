// The editor's request workers: order, dropping what waits, and closing that waits for what
// runs instead of killing it.
#include "plugin/core/RequestPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvale
{
namespace
{
using namespace std::chrono_literals;

// A job that runs until the test lets it go.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, open = false;

    void pass()
    {
        std::unique_lock<std::mutex> lock (mutex);
        entered = true;
        changed.notify_all();
        changed.wait (lock, [this] { return open; });
    }

    void waitUntilEntered()
    {
        std::unique_lock<std::mutex> lock (mutex);
        ASSERT_TRUE (changed.wait_for (lock, 10s, [this] { return entered; }));
    }

    void release()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        open = true;
        changed.notify_all();
    }
};

TEST (RequestPool, RunsJobsInOrderAndDropsQueuedOnesWhileWaitingForTheRunningOne)
{
    RequestPool pool (1, "TestPool");
    Gate gate;
    std::vector<int> ran;
    std::mutex ranMutex;
    const auto record = [&] (int n) { const std::lock_guard<std::mutex> lock (ranMutex); ran.push_back (n); };
    pool.addJob ([&] { gate.pass(); record (1); });
    pool.addJob ([&] { record (2); });
    gate.waitUntilEntered();

    std::atomic<bool> removed { false };
    std::thread remover ([&] { pool.removeAllJobs(); removed = true; });
    std::this_thread::sleep_for (200ms);
    EXPECT_FALSE (removed) << "returned while a job still ran";
    gate.release();
    remover.join();
    EXPECT_TRUE (removed);
    EXPECT_EQ (ran, std::vector<int> { 1 }) << "the queued job was dropped";

    std::atomic<int> after { 0 };
    pool.addJob ([&] { ++after; });
    pool.addJob ([&] { throw std::runtime_error ("a job that throws"); });
    pool.addJob ([&] { ++after; });
    for (int i = 0; i < 1000 && after < 2; ++i)
        std::this_thread::sleep_for (10ms);
    EXPECT_EQ (after, 2) << "jobs after removeAllJobs, and after one that threw, still run";
}

// Closing while a job runs waits for it, far past the half second after which a JUCE pool
// kills its worker, and never starts what was queued.
TEST (RequestPool, ClosingWaitsForTheRunningJobAndDropsTheQueue)
{
    std::atomic<bool> finished { false }, queuedRan { false };
    Gate gate;
    auto pool = std::make_unique<RequestPool> (2, "TestPool");
    pool->addJob ([&] { gate.pass(); std::this_thread::sleep_for (800ms); finished = true; });
    gate.waitUntilEntered();
    pool->addJob ([&] { std::this_thread::sleep_for (800ms); });
    for (int i = 0; i < 20; ++i)
        pool->addJob ([&] { queuedRan = true; });
    gate.release();
    pool.reset();
    EXPECT_TRUE (finished);
    EXPECT_FALSE (queuedRan);
}
} // namespace
} // namespace corvale
