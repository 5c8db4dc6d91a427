#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvale
{
// Worker pool for the HTTP server that grows when every worker is busy. Slow uploads and
// idle keep-alive connections each hold a worker; a fixed small pool would leave the
// plug-in's probes and heartbeats queued behind them.
class HttpTaskQueue final : public httplib::TaskQueue
{
public:
    HttpTaskQueue (std::size_t minimumWorkers, std::size_t maximumWorkers);
    ~HttpTaskQueue() override;

    void enqueue (std::function<void()> task) override;
    void shutdown() override;

private:
    void workerLoop();

    const std::size_t minimum;
    const std::size_t maximum;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::vector<std::thread> workers;
    std::size_t idleWorkers = 0;
    bool stopping = false;
};
} // namespace corvale
