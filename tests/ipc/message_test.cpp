/*
 * Tests the message model. MarshalMessage writes keys in a fixed order, leaves out empty fields
 * and compacts the raw payload, while UnmarshalMessage keeps the payload bytes as received and
 * passes over unknown keys. Each payload record converts through ToJSON and FromJSON. Optional
 * members such as the polling error, per-project sync state and refresh counts must read as absent
 * when an older peer omits them or sends null. The last tests cover request IDs under concurrency
 * and how response errors and the not-running sentinel survive wrapping.
 */
#include "ipc/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace ruvo::ipc {
namespace {

TEST(MessageTest, MarshalWritesKeysInOrderAndOmitsEmptyOnes) {
    struct Case {
        Message Msg;
        std::string Want;
    };
    // The aggregate order is Type, Command, Payload, ID, Version, Compatible, as the expected text
    // shows; a Compatible of false is still written, unlike an unset one.
    Message all{"response", "daemon.status", R"({"a": 1,  "b" : [1, 2]})", "7", "1", false};
    Message only_type;
    only_type.Type = "request";
    const Case cases[] = {
        {only_type, R"({"type":"request"})"},
        {NewHandshakeRequest(), R"({"type":"handshake","version":"1"})"},
        {NewHandshakeResponse(false), R"({"type":"handshake","version":"1","compatible":false})"},
        {NewHandshakeResponse(true), R"({"type":"handshake","version":"1","compatible":true})"},
        {all,
         R"({"type":"response","command":"daemon.status","payload":{"a":1,"b":[1,2]},"id":"7","version":"1","compatible":false})"},
        {NewRequest("x", R"({"name":"a b"})", "3"),
         R"({"type":"request","command":"x","payload":{"name":"a b"},"id":"3"})"},
        {NewErrorResponse("", "INVALID_MESSAGE", "bad <x>"),
         R"({"type":"response","command":"error","payload":{"code":"INVALID_MESSAGE","message":"bad \u003cx\u003e"}})"},
    };
    for (const auto& c : cases) {
        auto got = MarshalMessage(c.Msg);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(*got, c.Want);
    }
    // A payload that is not valid JSON makes marshalling fail; it is not copied through as text.
    EXPECT_FALSE(MarshalMessage(NewRequest("x", "{not json", "1")).has_value());
}

TEST(MessageTest, UnmarshalKeepsPayloadRawAndRoundTrips) {
    // The input keys are out of order and "x" is unknown. The payload holds an escaped quote and a
    // brace inside a string, so it must be cut out by JSON structure, not by scanning for the
    // first closing brace.
    auto m = UnmarshalMessage(R"({"id":"9","payload":{"z":1,"a":"x\"}"},"type":"request","command":"c","x":5})");
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->Type, "request");
    EXPECT_EQ(m->Command, "c");
    EXPECT_EQ(m->ID, "9");
    EXPECT_EQ(m->Payload, R"({"z":1,"a":"x\"}"})");
    // With no compatible key the optional stays empty, which is distinct from an explicit false,
    // as checked next.
    EXPECT_FALSE(m->Compatible.has_value());

    auto hs = UnmarshalMessage(R"({"type":"handshake","version":"1","compatible":false})");
    ASSERT_TRUE(hs.has_value());
    ASSERT_TRUE(hs->Compatible.has_value());
    EXPECT_FALSE(*hs->Compatible);

    // Each input fails for its own reason: not JSON, not an object, a number where a string
    // belongs, a string where a bool belongs, and a truncated object.
    for (const char* bad : {"garbage", "[1,2]", R"({"type":5})", R"({"compatible":"yes"})", "{"}) {
        EXPECT_FALSE(UnmarshalMessage(bad).has_value()) << bad;
    }
}

TEST(MessageTest, PayloadRecordsHaveTheirJSONForms) {
    EXPECT_EQ(SuccessPayload{true}.ToJSON(), R"({"success":true})");
    // An empty name is left out entirely, so the object is just "{}".
    EXPECT_EQ(ProjectNamePayload{}.ToJSON(), "{}");
    EXPECT_EQ(ProjectNamePayload{"web"}.ToJSON(), R"({"name":"web"})");
    EXPECT_EQ((ProjectRegisterPayload{"n", "/p", "default", "o", "r"}.ToJSON()),
              R"({"name":"n","path":"/p","profile":"default","owner":"o","repo":"r"})");
    // The last value, 2147483648, exceeds the 32-bit signed range, so the round trip shows that
    // the cache fields keep 64-bit values.
    DaemonStatusPayload st{true, false, 3723, 5, 0, 2, 1572864, 2147483648};
    EXPECT_EQ(st.ToJSON(),
              R"({"running":true,"paused":false,"uptime_seconds":3723,"project_count":5,"subscriber_count":0,)"
              R"("cache_loaded_projects":2,"cache_total_size":1572864,"cache_memory_limit":2147483648})");
    auto back = DaemonStatusPayload::FromJSON(st.ToJSON());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, st);
    // An empty checks list is still written as an array, unlike the omitted empty name above.
    EXPECT_EQ(DoctorPayload{}.ToJSON(), R"({"checks":[]})");
    EXPECT_EQ((DoctorPayload{{{"a", "ok", "m"}}}.ToJSON()), R"({"checks":[{"name":"a","status":"ok","message":"m"}]})");

    // Absent and null payloads.
    auto empty = ProjectNamePayload::FromJSON("");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message(), "unexpected end of JSON input");
    auto null = ProjectNamePayload::FromJSON("null");
    ASSERT_TRUE(null.has_value());
    EXPECT_EQ(null->Name, "");
    EXPECT_FALSE(ProjectNamePayload::FromJSON(R"({"name":5})").has_value());
    // A fractional number is rejected for an integer field, not truncated.
    EXPECT_FALSE(DaemonStatusPayload::FromJSON(R"({"uptime_seconds":1.5})").has_value());
}

TEST(MessageTest, DaemonStatusPollingErrorIsOptional) {
    // Present only when set, and it comes back whole.
    DaemonStatusPayload st{true, false, 10, 2, 0, 0, 0, 0};
    st.PollingError = "project \"web\": failed to get token: env \"<&>\"";
    EXPECT_EQ(st.ToJSON(),
              R"({"running":true,"paused":false,"uptime_seconds":10,"project_count":2,"subscriber_count":0,)"
              R"("cache_loaded_projects":0,"cache_total_size":0,"cache_memory_limit":0,)"
              R"("polling_error":"project \"web\": failed to get token: env \"\u003c\u0026\u003e\""})");
    auto back = DaemonStatusPayload::FromJSON(st.ToJSON());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, st);

    // An answer without the member (an older daemon), or with null, reads as empty.
    for (const char* json : {R"({"running":true,"project_count":2})", R"({"running":true,"polling_error":null})"}) {
        auto old = DaemonStatusPayload::FromJSON(json);
        ASSERT_TRUE(old.has_value()) << json;
        EXPECT_EQ(old->PollingError, "") << json;
        EXPECT_TRUE(old->Running) << json;
    }
    // A number where the string belongs fails the whole decode.
    EXPECT_FALSE(DaemonStatusPayload::FromJSON(R"({"polling_error":7})").has_value());
}

// The per-project sync state is a new optional member: a new daemon's answer
// keeps every older member as it was (an older client reads those and, like
// every decoder here, passes over members it does not know), and an older
// daemon's answer reads as "no projects reported".
TEST(MessageTest, DaemonStatusProjectsDecodeBothWays) {
    // legacy sets only members an older daemon writes; its JSON is the prefix that the new output
    // must keep unchanged.
    const DaemonStatusPayload legacy{true, false, 10, 2, 0, 1, 2048, 0};
    std::string legacyJSON = legacy.ToJSON();

    DaemonStatusPayload st = legacy;
    ProjectSyncStatus full;
    full.Project = "web";
    full.State = "failing";
    full.FirstSync = true;
    full.Open = 3;
    full.Closed = 0;
    full.LastPollAt = *util::ParseRFC3339("2026-01-02T03:04:05Z");
    full.LastResult = "failed";
    full.ErrorKind = "not_found";
    full.LastError = "repository acme/web not found on GitHub (404)";
    // The +02:00 offset is kept through the round trip, as the Offset() check of 2 * 3600 = 7200
    // seconds shows below.
    full.LastSuccessAt = *util::ParseRFC3339("2026-01-01T00:00:00+02:00");
    full.NextPollAt = *util::ParseRFC3339("2026-01-02T03:09:05Z");
    full.Stored = 92;
    full.Listed = 300;
    full.Fetched = 5;
    full.Updated = 2;
    full.New = 1;
    full.RateRemaining = 4990;
    full.RateReset = *util::ParseRFC3339("2026-01-02T04:00:00Z");
    full.PausedUntil = full.RateReset;
    full.RateLimitReserve = 1000;
    ProjectSyncStatus bare;
    bare.Project = "api";
    bare.State = "idle";
    // bare sets only name and state, to show which members are written even when zero.
    st.Projects = std::vector<ProjectSyncStatus>{bare, full};

    const std::string json = st.ToJSON();
    // Dropping the closing brace turns the old object into a prefix, so projects must come after
    // every older member with those members unchanged.
    legacyJSON.pop_back();  // the closing brace
    EXPECT_TRUE(json.starts_with(legacyJSON + ",\"projects\":[")) << json;
    // Counts and first_sync are always written, even as 0 or false, while the time, error and rate
    // members are left out when unset.
    EXPECT_EQ(bare.ToJSON(),
              R"({"name":"api","state":"idle","first_sync":false,"stored":0,"listed":0,"fetched":0,"updated":0,)"
              R"("new":0})");
    auto back = DaemonStatusPayload::FromJSON(json);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, st);
    EXPECT_EQ(back->Projects->at(1).LastSuccessAt.Offset(), 2 * 3600) << "times keep their offset";

    // Members a decoder does not know are passed over, at both levels.
    auto future = DaemonStatusPayload::FromJSON(
        R"({"running":true,"project_count":2,"later":{"x":[1]},"projects":[{"name":"w","later":7}]})");
    ASSERT_TRUE(future.has_value()) << future.error().message();
    EXPECT_EQ(future->ProjectCount, 2);
    EXPECT_EQ(future->Projects->at(0).Project, "w");

    // An older daemon: no member, or null, means none reported.
    for (const char* old : {R"({"running":true,"project_count":2})", R"({"running":true,"projects":null})"}) {
        auto decoded = DaemonStatusPayload::FromJSON(old);
        ASSERT_TRUE(decoded.has_value()) << old;
        EXPECT_FALSE(decoded->Projects.has_value()) << old;
    }
    // projects must be an array or null, so an object fails, and so does a time that is not RFC
    // 3339.
    EXPECT_FALSE(DaemonStatusPayload::FromJSON(R"({"projects":{}})").has_value());
    EXPECT_FALSE(DaemonStatusPayload::FromJSON(R"({"projects":[{"last_poll_at":"yesterday"}]})").has_value());

    // The refresh answer: counts from new daemons, `success` alone from old ones.
    RefreshPayload refreshed;
    // Success is never set here, yet the output below has success:true.
    refreshed.Projects = std::vector<RefreshedProject>{{"web", 5, 2, 1}};
    EXPECT_EQ(refreshed.ToJSON(), R"({"success":true,"projects":[{"name":"web","fetched":5,"updated":2,"new":1}]})");
    // SuccessPayload passes over the projects member, so a client that only knows success still
    // reads this answer.
    EXPECT_TRUE(SuccessPayload::FromJSON(refreshed.ToJSON()).value().Success) << "older clients read success";
    auto counts = RefreshPayload::FromJSON(refreshed.ToJSON());
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(*counts->Projects, *refreshed.Projects);
    // An old daemon's answer with success alone decodes with no Projects at all.
    auto plain = RefreshPayload::FromJSON(R"({"success":true})");
    ASSERT_TRUE(plain.has_value());
    EXPECT_TRUE(plain->Success);
    EXPECT_FALSE(plain->Projects.has_value());
}

TEST(MessageTest, RequestIDsAreUniqueAcrossThreads) {
    // 8 threads times 200 calls give 1600 IDs.
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(std::stoull(generateRequestID()));
        });
    }
    for (auto& t : threads) t.join();
    std::vector<uint64_t> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t{kThreads * kEach});
    // After sorting, each ID is exactly one more than the one before, so the IDs form a gap-free
    // run with no duplicates across threads.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i], all[i - 1] + 1);
    // Each test runs in a fresh process under CTest; there the first is "1".
    if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
        EXPECT_EQ(all.front(), 1u);
    }
}

TEST(MessageTest, ResponseErrorsSurviveWrapping) {
    Error e = Wrap("failed to stop daemon", MakeResponseError("UNKNOWN_COMMAND", "unknown command: x: y"));
    // The wrapped text joins the context, code and message with ": ". AsResponseError still
    // recovers the original code and a message that itself contains ": ", so it does not re-parse
    // the text.
    EXPECT_EQ(e.message(), "failed to stop daemon: UNKNOWN_COMMAND: unknown command: x: y");
    auto re = AsResponseError(e);
    ASSERT_TRUE(re.has_value());
    EXPECT_EQ(re->Code, "UNKNOWN_COMMAND");
    EXPECT_EQ(re->Message, "unknown command: x: y");
    EXPECT_FALSE(AsResponseError(Error("plain")).has_value());

    // The sentinel is found through two layers of wrapping, while an Error with the same text but
    // not the sentinel does not match.
    EXPECT_TRUE(IsDaemonNotRunning(Wrap("daemon is not running", Wrap("connect to daemon", ErrDaemonNotRunning))));
    EXPECT_FALSE(IsDaemonNotRunning(Error("daemon is not running")));
}

}  // namespace
}  // namespace ruvo::ipc
