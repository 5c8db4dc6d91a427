#pragma once

namespace corvale::platform
{
// A listening RFCOMM socket on the local adapter, on a channel the system picks.
class RfcommListener
{
public:
    enum class OpenResult { listening, socketFailed, bindFailed, listenFailed };

    RfcommListener() = default;
    ~RfcommListener();

    RfcommListener (const RfcommListener&) = delete;
    RfcommListener& operator= (const RfcommListener&) = delete;

    OpenResult open();

    // The channel chosen when listening started.
    int channel() const { return chosenChannel; }

    // Waits up to `waitMs` for a phone: its connected socket (the caller owns it), or -1.
    int acceptFor (int waitMs);

private:
    int fd = -1;
    int chosenChannel = 0;
};
} // namespace corvale::platform
