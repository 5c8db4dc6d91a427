#pragma once

#include <string>

namespace corvale
{
// The internet services the engine reaches. Shipped addresses of ours unless the environment
// names others (a test, or a user who runs the services himself); each is read once per process.
//   CORVALE_SIGNALING_URL  the rooms API base, "https://host[:port]/path/"
//   CORVALE_STUN_SERVER    "stun:host:port"
//   CORVALE_CA_FILE        CA bundle for the HTTPS clients (platform/HttpsClient)
const std::string& signalingBaseUrl();
const std::string& stunServerUrl();

// Reads them all now, so a later change of the environment cannot split one run in two.
void latchServiceEndpoints();
} // namespace corvale
