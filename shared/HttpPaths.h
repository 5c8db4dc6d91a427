#pragma once

// HTTP port and paths of the engine's local API, used by the engine and the plug-in.
namespace corvale::http
{
constexpr int enginePort = 8080;
constexpr int discoveryPort = 8081;

constexpr const char* remoteStatus = "/api/v1/remote/status";
// The remote session's commands: this prefix, then one of the words.
constexpr const char* remoteCommandPrefix = "/api/v1/remote/";
constexpr const char* remoteCommandWords[] = { "create", "decision", "end" };
constexpr const char* remoteCreate = "/api/v1/remote/create";
constexpr const char* remoteDecision = "/api/v1/remote/decision";
constexpr const char* remoteEnd = "/api/v1/remote/end";
constexpr const char* status = "/api/v1/status";
constexpr const char* engineClientsRegister = "/api/v1/engine-clients/register";
constexpr const char* engineClientsHeartbeat = "/api/v1/engine-clients/heartbeat";
constexpr const char* engineClientsUnregister = "/api/v1/engine-clients/unregister";
constexpr const char* pairingInfo = "/api/v2/pairing/info";
constexpr const char* pairingRequests = "/api/v2/pairing/requests";
constexpr const char* pairingRequestStatus = "/api/v2/pairing/requests/status";
constexpr const char* pairingRequestsPending = "/api/v2/pairing/requests/pending";
constexpr const char* pairingRequestDecision = "/api/v2/pairing/requests/decision";
constexpr const char* sessionValidate = "/api/v1/session/validate";
constexpr const char* pairingPayload = "/api/v1/pairing-payload";
constexpr const char* liveStatus = "/api/v1/live/status";
constexpr const char* livePing = "/api/v1/live/ping";
constexpr const char* liveHeartbeat = "/api/v1/live/heartbeat";
constexpr const char* liveStartSession = "/api/v1/live/start-session";
constexpr const char* liveStopSession = "/api/v1/live/stop-session";
constexpr const char* pairConfirm = "/api/v1/pair/confirm";
constexpr const char* takes = "/api/v1/takes";
constexpr const char* dawInsert = "/api/v1/daw/insert";
// The retired insertion status: this prefix, then anything.
constexpr const char* dawInsertStatusPrefix = "/api/v1/daw/insert/";

constexpr const char* desktopIdHeader = "X-Corvale-Desktop-Id";
constexpr const char* pairingTokenHeader = "X-Corvale-Pairing-Token";

// A pairing request's device name when the phone sends none, or none that can be shown: the
// engine lists and logs it so, and the editor shows it so.
constexpr const char* missingDeviceName = "Android phone";
} // namespace corvale::http
