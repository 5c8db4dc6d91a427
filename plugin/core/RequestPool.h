// The worker threads that run the editor's engine requests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvale
{
// A few threads that run jobs in the order they were added. juce::ThreadPool kills a worker
// that has not stopped within half a second of being told, and a killed thread aborts the
// whole process: on a busy machine, closing the editor could end the DAW. Here closing waits
// for the workers however long that takes; the jobs' own cancel keeps that wait short.
class RequestPool
{
public:
    RequestPool (int threads, std::string threadName);
    ~RequestPool(); // drops the queued jobs, waits for the running ones and joins the workers

    void addJob (std::function<void()> job);
    // Drops the queued jobs and waits, without a time limit, until none runs.
    void removeAllJobs();

private:
    void work();

    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<std::function<void()>> queue;
    int running = 0;
    bool stopping = false;
    const std::string name;
    std::vector<std::thread> workers;
};
} // namespace corvale
