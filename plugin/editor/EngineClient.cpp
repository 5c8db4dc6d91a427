/*
 * Wraps the transport with the shared cancel flag and ends work by raising that flag and dropping
 * queued jobs; send holds each route to one request until its reply is applied.
 */
#include "plugin/editor/EngineClient.h"

#include <utility>

namespace corvale
{
EngineClient::EngineClient (EngineTransport engineTransport, int threads, std::string threadName)
    : transport (withCancel (std::move (engineTransport), cancel)), pool (threads, std::move (threadName))
{
}

EngineClient::~EngineClient()
{
    end();
}

void EngineClient::end()
{
    cancel->raise();
    pool.removeAllJobs();
}

bool EngineClient::send (Route& route)
{
    if (route.inFlight)
        return false;
    route.inFlight = true;
    run<EngineReply> ([request = route.request] (const EngineTransport& t) { return t (request); },
                      [&route] (const EngineReply& reply)
                      {
                          // Cleared before feed so a handler can send this route again; after
                          // end() feed never runs and the flag stays set.
                          route.inFlight = false;
                          route.feed (reply);
                      });
    return true;
}
} // namespace corvale
