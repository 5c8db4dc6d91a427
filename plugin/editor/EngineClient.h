// The editor's side of the engine's loopback API: the routes a window asks, each one
// request at a time, on worker threads of its own.
#pragma once

#include "plugin/core/EngineHttpClient.h"
#include "plugin/core/RequestPool.h"

#include <juce_events/juce_events.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace corvale
{
// Runs a window's engine requests on its own pool and hands each result to the message
// thread while the client lives. Its owner ends it at close (or the destructor does): every
// request still running ends at once, queued ones never start and no reply is applied after.
class EngineClient
{
public:
    EngineClient (EngineTransport transport, int threads, std::string threadName);
    ~EngineClient();

    void end();

    // One row: the route's request (its path from shared/HttpPaths.h), and what reads the
    // reply and feeds the tab, on the message thread. A failed exchange hands over an
    // empty reply. One request at a time: the flag is cleared just before `feed` runs.
    struct Route
    {
        EngineRequest request;
        std::function<void (const EngineReply&)> feed;
        bool inFlight = false;

        static Route to (const char* method, const char* path, std::function<void (const EngineReply&)> feed,
                         std::size_t maxBodyBytes = 0)
        {
            Route route;
            route.request.method = method;
            route.request.path = path;
            route.request.maxBodyBytes = maxBodyBytes;
            route.feed = std::move (feed);
            return route;
        }
    };

    // Sends the route's request; false, and nothing sent, while its last one is in flight.
    bool send (Route& route);

    // Runs `work` on the pool and hands its result to `apply` on the message thread. A job
    // that throws hands over a default result.
    template <typename Result>
    void run (std::function<Result (const EngineTransport&)> work, std::function<void (const Result&)> apply)
    {
        pool.addJob ([cancel = cancel, t = transport, work = std::move (work), apply = std::move (apply)]
        {
            Result result {};
            try
            {
                result = work (t);
            }
            catch (...)
            {
                result = Result {};
            }
            juce::MessageManager::callAsync ([cancel, apply, result = std::move (result)]
            {
                // Raised only by end(), on this thread: while it is not, the owner exists.
                if (! cancel->isRaised())
                    apply (result);
            });
        });
    }

private:
    std::shared_ptr<EngineCancel> cancel = std::make_shared<EngineCancel>();
    EngineTransport transport;
    RequestPool pool;

    JUCE_DECLARE_NON_COPYABLE (EngineClient)
};

} // namespace corvale
