// The records that cross the daemon's Unix socket, and their JSON forms.
//
// Every message is one JSON object on one line (see codec.hpp for framing).
// A client opens with a handshake, sends requests carrying an identifier, and
// the daemon answers each with a response that repeats it. Payloads are kept
// as raw JSON text so that each side decodes only what it understands.
//
// Thread safety: the records are plain values. generateRequestID() is safe to
// call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/project_sync.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace ruvo::ipc {

// Message types.
inline constexpr std::string_view kTypeHandshake = "handshake";
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";

// The protocol version both sides must agree on exactly.
inline constexpr std::string_view ProtocolVersion = "1";

// Error codes carried by ErrorPayload.
inline constexpr std::string_view kCodeInvalidMessage = "INVALID_MESSAGE";
inline constexpr std::string_view kCodeUnknownCommand = "UNKNOWN_COMMAND";
inline constexpr std::string_view kCodeInternalError = "INTERNAL_ERROR";
// The daemon serves as many connections as it can; this one has to wait.
inline constexpr std::string_view kCodeTooManyConnections = "TOO_MANY_CONNECTIONS";
// daemon.stop: the daemon stopped, but its mount was busy and was detached
// from its path instead of unmounted.
inline constexpr std::string_view kCodeMountDetached = "MOUNT_DETACHED";
// project.refresh ran, and a project's poll failed: the message says which
// project and why, in a user's words.
inline constexpr std::string_view kCodeRefreshFailed = "REFRESH_FAILED";

// The command name of an error response.
inline constexpr std::string_view kCommandError = "error";

// Command names.
inline constexpr std::string_view kCmdDaemonStatus = "daemon.status";
inline constexpr std::string_view kCmdDaemonStop = "daemon.stop";
inline constexpr std::string_view kCmdDaemonRestart = "daemon.restart";
inline constexpr std::string_view kCmdDaemonRemount = "daemon.remount";
inline constexpr std::string_view kCmdDaemonPause = "daemon.pause";
inline constexpr std::string_view kCmdDaemonResume = "daemon.resume";
inline constexpr std::string_view kCmdProjectRegister = "project.register";
inline constexpr std::string_view kCmdProjectUnregister = "project.unregister";
inline constexpr std::string_view kCmdProjectRefresh = "project.refresh";
inline constexpr std::string_view kCmdConfigReload = "config.reload";
inline constexpr std::string_view kCmdDoctor = "doctor";

// One message in either direction. Empty texts are left out of the JSON form;
// Payload is raw JSON text (empty: no payload).
struct Message {
    std::string Type;
    std::string Command;
    std::string Payload;
    std::string ID;
    std::string Version;
    std::optional<bool> Compatible;

    friend bool operator==(const Message&, const Message&) = default;
};

// Compact JSON, keys in the order type, command, payload, id, version,
// compatible. Fails when the payload is not valid JSON.
Result<std::string> MarshalMessage(const Message& m);
// Parses one JSON object into a Message; the payload keeps its raw text.
Result<Message> UnmarshalMessage(std::string_view line);

// The client's opening handshake: type "handshake", version "1".
Message NewHandshakeRequest();
Message NewHandshakeResponse(bool compatible);
Message NewRequest(std::string_view command, std::string_view payload, std::string_view id);
Message NewResponse(std::string_view command, std::string_view id, std::string_view payload);
// Type "response", command "error", payload ErrorPayload{code, message}.
Message NewErrorResponse(std::string_view id, std::string_view code, std::string_view message);

// The next request identifier of this process: "1", "2", ...
std::string generateRequestID();

// ---- payloads --------------------------------------------------------------
// ToJSON gives the compact JSON form; FromJSON fails with the decoder's text
// ("unexpected end of JSON input" for an empty payload). A payload of `null`
// decodes as the empty record.

struct ErrorPayload {
    std::string Code;
    std::string Message;
    std::string ToJSON() const;
    static Result<ErrorPayload> FromJSON(std::string_view json);
};

struct SuccessPayload {
    bool Success = false;
    std::string ToJSON() const;
    static Result<SuccessPayload> FromJSON(std::string_view json);
};

struct ProjectNamePayload {
    std::string Name;  // omitted when empty
    std::string ToJSON() const;
    static Result<ProjectNamePayload> FromJSON(std::string_view json);
};

struct ProjectRegisterPayload {
    std::string Name;
    std::string Path;
    std::string Profile;
    std::string Owner;
    std::string Repo;
    std::string ToJSON() const;
    static Result<ProjectRegisterPayload> FromJSON(std::string_view json);
};

// One polled project's sync as the daemon knows it (member `projects` of
// DaemonStatusPayload). Members with unknown or unset values are left out of
// the JSON: times when zero, texts when empty, counts of issues when
// negative, the rate limit when not known.
struct ProjectSyncStatus : core::ProjectSync {
    ProjectSyncStatus() = default;
    explicit ProjectSyncStatus(core::ProjectSync s) : core::ProjectSync(std::move(s)) {}

    // The JSON object; `indent` > 0 spreads it over lines (the .sync.json file).
    std::string ToJSON(int indent = 0) const;
    static Result<ProjectSyncStatus> FromJSON(std::string_view json);
    friend bool operator==(const ProjectSyncStatus&, const ProjectSyncStatus&) = default;
};

struct DaemonStatusPayload {
    bool Running = false;
    bool Paused = false;
    int64_t UptimeSeconds = 0;
    int64_t ProjectCount = 0;
    int64_t SubscriberCount = 0;
    int64_t CacheLoadedProjects = 0;
    int64_t CacheTotalSize = 0;
    int64_t CacheMemoryLimit = 0;
    // Why polling is off for every project when the daemon's polling set-up
    // failed (names the project at fault); empty while polling runs. Left
    // out of the JSON when empty; older daemons never send it.
    std::string PollingError;
    // Every polled project's sync, sorted by name. Written only when set;
    // older daemons never send it (none), older clients ignore it.
    std::optional<std::vector<ProjectSyncStatus>> Projects;
    std::string ToJSON() const;
    static Result<DaemonStatusPayload> FromJSON(std::string_view json);
    friend bool operator==(const DaemonStatusPayload&, const DaemonStatusPayload&) = default;
};

// The success answer of project.refresh: SuccessPayload's `success` and, from
// daemons that report them, the counts of each project's poll. Older clients
// read only `success`; an answer without `projects` gives none.
struct RefreshedProject {
    std::string Name;
    int64_t Fetched = 0;
    int64_t Updated = 0;
    int64_t New = 0;
    friend bool operator==(const RefreshedProject&, const RefreshedProject&) = default;
};

struct RefreshPayload {
    bool Success = true;
    std::optional<std::vector<RefreshedProject>> Projects;
    std::string ToJSON() const;
    static Result<RefreshPayload> FromJSON(std::string_view json);
};

struct DoctorCheck {
    std::string Name;
    std::string Status;
    std::string Message;
    friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

struct DoctorPayload {
    std::vector<DoctorCheck> Checks;  // written as [] when empty
    std::string ToJSON() const;
    static Result<DoctorPayload> FromJSON(std::string_view json);
};

// ---- errors shared by both ends --------------------------------------------

// "daemon is not running": nothing listens on the socket.
extern const Error ErrDaemonNotRunning;
// "handshake failed: incompatible protocol version".
extern const Error ErrHandshakeFailed;
// Identity of every ResponseError (see MakeResponseError).
extern const Error ErrResponse;

// The daemon answered with an error response.
struct ResponseError {
    std::string Code;
    std::string Message;
};

// An error whose text is "<code>: <message>" and that AsResponseError finds
// again through any wrapping.
Error MakeResponseError(std::string_view code, std::string_view message);
// The ResponseError in the chain of `err`, if there is one.
std::optional<ResponseError> AsResponseError(const Error& err);

// True when `err` is, or wraps, ErrDaemonNotRunning.
bool IsDaemonNotRunning(const Error& err);

}  // namespace ruvo::ipc
