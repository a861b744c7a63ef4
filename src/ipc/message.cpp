#include "ipc/message.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "util/errorf.hpp"
#include "util/json.hpp"

namespace ruvo::ipc {

const Error ErrDaemonNotRunning = Error::Sentinel("daemon is not running");
const Error ErrHandshakeFailed = Error::Sentinel("handshake failed: incompatible protocol version");
const Error ErrResponse = Error::Sentinel("response error");

namespace {

using nlohmann::json;

// ---- scanning already validated JSON text ----------------------------------

size_t SkipWs(std::string_view s, size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    return i;
}

// s[i] is the opening quote; returns the index after the closing quote.
size_t SkipString(std::string_view s, size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return s.size();
}

size_t SkipValue(std::string_view s, size_t i) {
    if (i >= s.size()) return i;
    if (s[i] == '"') return SkipString(s, i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            const char c = s[i];
            if (c == '"') {
                i = SkipString(s, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' &&
           s[i] != '\n') {
        ++i;
    }
    return i;
}

// The raw text of the last member named `key` of the valid JSON object `s`.
std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
    std::optional<std::string_view> found;
    size_t i = SkipWs(s, 0);
    if (i >= s.size() || s[i] != '{') return found;
    ++i;
    while (true) {
        i = SkipWs(s, i);
        if (i >= s.size() || s[i] != '"') break;
        const size_t kstart = i;
        i = SkipString(s, i);
        const std::string_view rawkey = s.substr(kstart, i - kstart);
        i = SkipWs(s, i);
        if (i < s.size() && s[i] == ':') ++i;
        i = SkipWs(s, i);
        const size_t vstart = i;
        i = SkipValue(s, i);
        bool match = rawkey.size() == key.size() + 2 && rawkey.substr(1, key.size()) == key;
        if (!match && rawkey.find('\\') != std::string_view::npos) {
            auto decoded = util::ParseJSON(rawkey);
            match = decoded && decoded->is_string() && decoded->get<std::string>() == key;
        }
        if (match) found = s.substr(vstart, i - vstart);
        i = SkipWs(s, i);
        if (i < s.size() && s[i] == ',') ++i;
    }
    return found;
}

// Valid JSON text without the blanks between tokens.
std::string Compact(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '"') {
            const size_t end = SkipString(s, i);
            out.append(s.substr(i, end - i));
            i = end;
            continue;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c);
        ++i;
    }
    return out;
}

bool IsCompactPrimitiveFree(std::string_view s) {
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return false;
    }
    return true;
}

std::string_view KindName(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::string: return "string";
        case json::value_t::array: return "array";
        case json::value_t::object: return "object";
        case json::value_t::binary: return "binary";
        case json::value_t::discarded: return "value";
        default: return "number";
    }
}

Error FieldError(std::string_view field, const json& v, std::string_view want) {
    return Errorf("cannot decode {} into field {} of type {}", KindName(v), Quote(field), want);
}

// Reads an optional text member; null and absence leave `out` unchanged.
Status GetString(const json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(FieldError(key, *it, "string"));
    out = it->get<std::string>();
    return Ok();
}

Status GetBool(const json& obj, const char* key, bool& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (!it->is_boolean()) return Fail(FieldError(key, *it, "boolean"));
    out = it->get<bool>();
    return Ok();
}

Status GetInt(const json& obj, const char* key, int64_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return Ok();
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        out = it->get<int64_t>();
        return Ok();
    }
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        out = static_cast<int64_t>(it->get<uint64_t>());
        return Ok();
    }
    return Fail(FieldError(key, *it, "integer"));
}

// Parses a payload that must be a JSON object (or null, giving no members).
Result<json> ParseObject(std::string_view text) {
    if (text.empty()) return Fail("unexpected end of JSON input");
    auto parsed = util::ParseJSON(text);
    if (!parsed) return Fail(parsed.error());
    if (!parsed->is_object() && !parsed->is_null()) {
        return Fail(Errorf("cannot decode {} into an object", KindName(*parsed)));
    }
    if (parsed->is_null()) return json::object();
    return std::move(*parsed);
}

}  // namespace

Result<std::string> MarshalMessage(const Message& m) {
    std::string out;
    out.reserve(64 + m.Payload.size() + m.Command.size());
    out += "{\"type\":";
    util::AppendJSONString(out, m.Type);
    if (!m.Command.empty()) {
        out += ",\"command\":";
        util::AppendJSONString(out, m.Command);
    }
    if (!m.Payload.empty()) {
        if (!json::accept(m.Payload)) return Fail("invalid payload JSON");
        out += ",\"payload\":";
        if (IsCompactPrimitiveFree(m.Payload)) {
            out += m.Payload;
        } else {
            out += Compact(m.Payload);
        }
    }
    if (!m.ID.empty()) {
        out += ",\"id\":";
        util::AppendJSONString(out, m.ID);
    }
    if (!m.Version.empty()) {
        out += ",\"version\":";
        util::AppendJSONString(out, m.Version);
    }
    if (m.Compatible) {
        out += ",\"compatible\":";
        out += *m.Compatible ? "true" : "false";
    }
    out.push_back('}');
    return out;
}

Result<Message> UnmarshalMessage(std::string_view line) {
    auto parsed = util::ParseJSON(line);
    if (!parsed) return Fail(parsed.error());
    const json& j = *parsed;
    Message m;
    if (j.is_null()) return m;
    if (!j.is_object()) return Fail(Errorf("cannot decode {} into a message", KindName(j)));
    if (auto s = GetString(j, "type", m.Type); !s) return Fail(s.error());
    if (auto s = GetString(j, "command", m.Command); !s) return Fail(s.error());
    if (auto s = GetString(j, "id", m.ID); !s) return Fail(s.error());
    if (auto s = GetString(j, "version", m.Version); !s) return Fail(s.error());
    if (auto it = j.find("compatible"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) return Fail(FieldError("compatible", *it, "boolean"));
        m.Compatible = it->get<bool>();
    }
    if (j.contains("payload")) {
        if (auto raw = RawMember(line, "payload")) m.Payload = std::string(*raw);
    }
    return m;
}

Message NewHandshakeRequest() {
    Message m;
    m.Type = kTypeHandshake;
    m.Version = ProtocolVersion;
    return m;
}

Message NewHandshakeResponse(bool compatible) {
    Message m = NewHandshakeRequest();
    m.Compatible = compatible;
    return m;
}

Message NewRequest(std::string_view command, std::string_view payload, std::string_view id) {
    Message m;
    m.Type = kTypeRequest;
    m.Command = command;
    m.Payload = payload;
    m.ID = id;
    return m;
}

Message NewResponse(std::string_view command, std::string_view id, std::string_view payload) {
    Message m;
    m.Type = kTypeResponse;
    m.Command = command;
    m.ID = id;
    m.Payload = payload;
    return m;
}

Message NewErrorResponse(std::string_view id, std::string_view code, std::string_view message) {
    return NewResponse(kCommandError, id, ErrorPayload{std::string(code), std::string(message)}.ToJSON());
}

std::string generateRequestID() {
    static std::atomic<uint64_t> counter{0};
    return std::to_string(counter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// ---- payloads --------------------------------------------------------------

std::string ErrorPayload::ToJSON() const {
    util::JsonWriter w;
    w.BeginObject().Key("code").String(Code).Key("message").String(Message).EndObject();
    return w.Take();
}

Result<ErrorPayload> ErrorPayload::FromJSON(std::string_view text) {
    auto obj = ParseObject(text);
    if (!obj) return Fail(obj.error());
    ErrorPayload p;
    if (auto s = GetString(*obj, "code", p.Code); !s) return Fail(s.error());
    if (auto s = GetString(*obj, "message", p.Message); !s) return Fail(s.error());
    return p;
}

std::string SuccessPayload::ToJSON() const { return Success ? "{\"success\":true}" : "{\"success\":false}"; }

Result<SuccessPayload> SuccessPayload::FromJSON(std::string_view text) {
    auto obj = ParseObject(text);
    if (!obj) return Fail(obj.error());
    SuccessPayload p;
    if (auto s = GetBool(*obj, "success", p.Success); !s) return Fail(s.error());
    return p;
}

std::string ProjectNamePayload::ToJSON() const {
    util::JsonWriter w;
    w.BeginObject();
    if (!Name.empty()) w.Key("name").String(Name);
    w.EndObject();
    return w.Take();
}

Result<ProjectNamePayload> ProjectNamePayload::FromJSON(std::string_view text) {
    auto obj = ParseObject(text);
    if (!obj) return Fail(obj.error());
    ProjectNamePayload p;
    if (auto s = GetString(*obj, "name", p.Name); !s) return Fail(s.error());
    return p;
}

std::string ProjectRegisterPayload::ToJSON() const {
    util::JsonWriter w;
    w.BeginObject()
        .Key("name")
        .String(Name)
        .Key("path")
        .String(Path)
        .Key("profile")
        .String(Profile)
        .Key("owner")
        .String(Owner)
        .Key("repo")
        .String(Repo)
        .EndObject();
    return w.Take();
}

Result<ProjectRegisterPayload> ProjectRegisterPayload::FromJSON(std::string_view text) {
    auto obj = ParseObject(text);
    if (!obj) return Fail(obj.error());
    ProjectRegisterPayload p;
    for (auto [key, field] : {std::pair{"name", &p.Name}, std::pair{"path", &p.Path}, std::pair{"profile", &p.Profile},
                              std::pair{"owner", &p.Owner}, std::pair{"repo", &p.Repo}}) {
        if (auto s = GetString(*obj, key, *field); !s) return Fail(s.error());
    }
    return p;
}

std::string DaemonStatusPayload::ToJSON() const {
    util::JsonWriter w;
    w.BeginObject()
        .Key("running")
        .Bool(Running)
        .Key("paused")
        .Bool(Paused)
        .Key("uptime_seconds")
        .Int(UptimeSeconds)
        .Key("project_count")
        .Int(ProjectCount)
        .Key("subscriber_count")
        .Int(SubscriberCount)
        .Key("cache_loaded_projects")
        .Int(CacheLoadedProjects)
        .Key("cache_total_size")
        .Int(CacheTotalSize)
        .Key("cache_memory_limit")
        .Int(CacheMemoryLimit);
    if (!PollingError.empty()) w.Key("polling_error").String(PollingError);
    if (Projects) {
        w.Key("projects").BeginArray();
        for (const auto& p : *Projects) w.Raw(p.ToJSON());
        w.EndArray();
    }
    w.EndObject();
    return w.Take();
}

Result<DaemonStatusPayload> DaemonStatusPayload::FromJSON(std::string_view text) {
    auto obj = ParseObject(text);
    if (!obj) return Fail(obj.error());
    DaemonStatusPayload p;
    if (auto s = GetBool(*obj, "running", p.Running); !s) return Fail(s.error());
    if (auto s = GetBool(*obj, "paused", p.Paused); !s) return Fail(s.error());
    for (auto [key, field] :
         {std::pair{"uptime_seconds", &p.UptimeSeconds}, std::pair{"project_count", &p.ProjectCount},
          std::pair{"subscriber_count", &p.SubscriberCount}, std::pair{"cache_loaded_projects", &p.CacheLoadedProjects},
          std::pair{"cache_total_size", &p.CacheTotalSize}, std::pair{"cache_memory_limit", &p.CacheMemoryLimit}}) {
        if (auto s = GetInt(*obj, key, *field); !s) return Fail(s.error());
    }
    if (auto s = GetString(*obj, "polling_error", p.PollingError); !s) return Fail(s.error());
    if (auto it = obj->find("projects"); it != obj->end() && !it->is_null()) {
        if (!it->is_array()) return Fail(FieldError("projects", *it, "array"));
        p.Projects.emplace();
        for (const auto& item : *it) {
            auto project = ProjectSyncStatus::FromJSON(item.dump());
            if (!project) return Fail(Wrap("projects", project.error()));
            p.Projects->push_back(std::move(*project));
        }
    }
    return p;
}

std::string ProjectSyncStatus::ToJSON(int indent) const {
    util::JsonWriter w(indent);
    w.BeginObject().Key("name").String(Name).Key("state").String(State).Key("first_sync").Bool(FirstSync);
    if (Open >= 0) w.Key("open").Int(Open);
    if (Closed >= 0) w.Key("closed").Int(Closed);
    if (!LastPollAt.IsZero()) w.Key("last_poll_at").String(util::FormatRFC3339(LastPollAt));
    if (!LastResult.empty()) w.Key("last_result").String(LastResult);
    if (!ErrorKind.empty()) w.Key("error_kind").String(ErrorKind);
    if (!LastError.empty()) w.Key("last_error").String(LastError);
    if (!LastSuccessAt.IsZero()) w.Key("last_success_at").String(util::FormatRFC3339(LastSuccessAt));
    if (!NextPollAt.IsZero()) w.Key("next_poll_at").String(util::FormatRFC3339(NextPollAt));
    w.Key("stored").Int(Stored).Key("listed").Int(Listed);
    w.Key("fetched").Int(Fetched).Key("updated").Int(Updated).Key("new").Int(New);
    if (RateRemaining) {
        w.Key("rate_remaining").Int(*RateRemaining);
        if (!RateReset.IsZero()) w.Key("rate_reset").String(util::FormatRFC3339(RateReset));
    }
    if (!PausedUntil.IsZero()) {
        w.Key("paused_until").String(util::FormatRFC3339(PausedUntil));
        w.Key("rate_limit_reserve").Int(RateLimitReserve);
    }
    w.EndObject();
    return w.Take();
}

namespace {

Status GetTime(const json& obj, const char* key, util::Time& out) {
    std::string text;
    if (auto s = GetString(obj, key, text); !s) return s;
    if (text.empty()) return Ok();
    auto t = util::ParseRFC3339(text);
    if (!t) return Fail(Wrapf(t.error(), "field {}", Quote(key)));
    out = *t;
    return Ok();
}

}  // namespace

Result<ProjectSyncStatus> ProjectSyncStatus::FromJSON(std::string_view text) {
    auto obj = ParseObject(text);
    if (!obj) return Fail(obj.error());
    ProjectSyncStatus p;
    for (auto [key, field] :
         {std::pair{"name", &p.Name}, std::pair{"state", &p.State}, std::pair{"last_result", &p.LastResult},
          std::pair{"error_kind", &p.ErrorKind}, std::pair{"last_error", &p.LastError}}) {
        if (auto s = GetString(*obj, key, *field); !s) return Fail(s.error());
    }
    if (auto s = GetBool(*obj, "first_sync", p.FirstSync); !s) return Fail(s.error());
    for (auto [key, field] :
         {std::pair{"open", &p.Open}, std::pair{"closed", &p.Closed}, std::pair{"stored", &p.Stored},
          std::pair{"listed", &p.Listed}, std::pair{"fetched", &p.Fetched}, std::pair{"updated", &p.Updated},
          std::pair{"new", &p.New}, std::pair{"rate_limit_reserve", &p.RateLimitReserve}}) {
        if (auto s = GetInt(*obj, key, *field); !s) return Fail(s.error());
    }
    for (auto [key, field] : {std::pair{"last_poll_at", &p.LastPollAt}, std::pair{"last_success_at", &p.LastSuccessAt},
                              std::pair{"next_poll_at", &p.NextPollAt}, std::pair{"rate_reset", &p.RateReset},
                              std::pair{"paused_until", &p.PausedUntil}}) {
        if (auto s = GetTime(*obj, key, *field); !s) return Fail(s.error());
    }
    if (obj->contains("rate_remaining") && !(*obj)["rate_remaining"].is_null()) {
        int64_t remaining = 0;
        if (auto s = GetInt(*obj, "rate_remaining", remaining); !s) return Fail(s.error());
        p.RateRemaining = remaining;
    }
    return p;
}

std::string RefreshPayload::ToJSON() const {
    util::JsonWriter w;
    w.BeginObject().Key("success").Bool(Success);
    if (Projects) {
        w.Key("projects").BeginArray();
        for (const auto& p : *Projects) {
            w.BeginObject()
                .Key("name")
                .String(p.Name)
                .Key("fetched")
                .Int(p.Fetched)
                .Key("updated")
                .Int(p.Updated)
                .Key("new")
                .Int(p.New)
                .EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
    return w.Take();
}

Result<RefreshPayload> RefreshPayload::FromJSON(std::string_view text) {
    auto obj = ParseObject(text);
    if (!obj) return Fail(obj.error());
    RefreshPayload p;
    p.Success = false;
    if (auto s = GetBool(*obj, "success", p.Success); !s) return Fail(s.error());
    auto it = obj->find("projects");
    if (it == obj->end() || it->is_null()) return p;
    if (!it->is_array()) return Fail(FieldError("projects", *it, "array"));
    p.Projects.emplace();
    for (const auto& item : *it) {
        if (!item.is_object()) return Fail(FieldError("projects", item, "object"));
        RefreshedProject r;
        if (auto s = GetString(item, "name", r.Name); !s) return Fail(s.error());
        for (auto [key, field] :
             {std::pair{"fetched", &r.Fetched}, std::pair{"updated", &r.Updated}, std::pair{"new", &r.New}}) {
            if (auto s = GetInt(item, key, *field); !s) return Fail(s.error());
        }
        p.Projects->push_back(std::move(r));
    }
    return p;
}

std::string DoctorPayload::ToJSON() const {
    util::JsonWriter w;
    w.BeginObject().Key("checks").BeginArray();
    for (const auto& c : Checks) {
        w.BeginObject()
            .Key("name")
            .String(c.Name)
            .Key("status")
            .String(c.Status)
            .Key("message")
            .String(c.Message)
            .EndObject();
    }
    w.EndArray().EndObject();
    return w.Take();
}

Result<DoctorPayload> DoctorPayload::FromJSON(std::string_view text) {
    auto obj = ParseObject(text);
    if (!obj) return Fail(obj.error());
    DoctorPayload p;
    auto it = obj->find("checks");
    if (it == obj->end() || it->is_null()) return p;
    if (!it->is_array()) return Fail(FieldError("checks", *it, "array"));
    for (const auto& item : *it) {
        if (item.is_null()) {
            p.Checks.emplace_back();
            continue;
        }
        if (!item.is_object()) return Fail(FieldError("checks", item, "object"));
        DoctorCheck c;
        if (auto s = GetString(item, "name", c.Name); !s) return Fail(s.error());
        if (auto s = GetString(item, "status", c.Status); !s) return Fail(s.error());
        if (auto s = GetString(item, "message", c.Message); !s) return Fail(s.error());
        p.Checks.push_back(std::move(c));
    }
    return p;
}

// ---- errors ----------------------------------------------------------------

Error MakeResponseError(std::string_view code, std::string_view message) {
    return Error::Like(ErrResponse, fmt::format("{}: {}", code, message));
}

std::optional<ResponseError> AsResponseError(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (!e->Is(ErrResponse)) return std::nullopt;
        if (e->cause() != nullptr && e->cause()->Is(ErrResponse)) continue;
        const std::string& text = e->message();
        const size_t sep = text.find(": ");
        if (sep == std::string::npos) return ResponseError{text, ""};
        return ResponseError{text.substr(0, sep), text.substr(sep + 2)};
    }
    return std::nullopt;
}

bool IsDaemonNotRunning(const Error& err) { return err.Is(ErrDaemonNotRunning); }

}  // namespace ruvo::ipc
