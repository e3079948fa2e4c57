/*
 * The tests pin down how transport failures become typed provider errors, how a request id is
 * picked from response headers, and how an Observation drives its extension hooks. The first two
 * call the error helpers on hand-built cause chains and header tables. The third lets two Hook
 * objects write to one shared log, so the order of their entries shows the order of the calls,
 * while a log sink catches what is reported for a hook that throws.
 */
#include "telvano/errors.h"

#include <gtest/gtest.h>

#include "platform/http_client.h"

namespace tovami::telvano {
namespace {

TEST(Errors, ConnectionErrorFindsATimeoutAnywhereInTheChain) {
  Err timeout = support::Make<platform::NetworkError>("idle", true);
  Err wrapped = support::Wrap("reading", timeout);
  // The empty first value has to be skipped for the id to come out as "r2".
  Headers h{{"Request-Id", {"", "r2"}}};
  Err e = ConnectionError(wrapped, &h);
  ASSERT_NE(AsError(e), nullptr);
  EXPECT_EQ(AsError(e)->Kind, kind::kAPITimeout);
  EXPECT_EQ(e->Message(), "provider request timed out");
  EXPECT_EQ(e->Cause(), wrapped);
  EXPECT_EQ(AsError(e)->RequestID, "r2");
  Err refused = ConnectionError(support::Make<platform::NetworkError>("refused", false), nullptr);
  EXPECT_EQ(AsError(refused)->Kind, kind::kAPIConnection);
  EXPECT_EQ(refused->Message(), "provider connection failed");
  EXPECT_FALSE(AsError(refused)->HeaderTable.has_value());
}

TEST(Errors, RequestIDOrderAndCanonicalNames) {
  Headers h{{"Request-Id", {"b"}}, {"X-Goog-Request-Id", {"c"}}};
  EXPECT_EQ(RequestID(&h), "b");
  // Adding this header changes the answer from "b" to "a", so it outranks Request-Id, which in
  // turn outranks X-Goog-Request-Id.
  h["X-Request-Id"] = {"a"};
  EXPECT_EQ(RequestID(&h), "a");
  EXPECT_EQ(RequestID(nullptr), "");
  EXPECT_EQ(CanonicalHeader("x-goog-API-key"), "X-Goog-Api-Key");
}

struct Hook : Extension {
  Hook(std::string n, std::vector<std::string>* log, bool throw_start = false) : name(n), log(log), throws(throw_start) {}
  std::string name;
  std::vector<std::string>* log;
  bool throws;
  void OnFinish(const std::any& state, const std::any& response, const Err& err) override {
    log->push_back(name + " finish " + (state.has_value() ? std::any_cast<std::string>(state) : "none") + " " +
                   (response.has_value() ? "resp" : "noresp") + " " + support::MessageOf(err));
  }
  void OnRetry(const std::any& state, const Err&, int64_t attempt, std::chrono::nanoseconds) override {
    log->push_back(name + " retry " + std::to_string(attempt) + " " + (state.has_value() ? "state" : "none"));
  }
  std::any OnStart(const std::string& provider, const std::string& op, const std::string& model) override {
    if (throws) throw std::runtime_error("boom");
    log->push_back(name + " start " + provider + "/" + op + "/" + model);
    // The stored type must be std::string, because OnFinish casts the state back to exactly that
    // type and any_cast throws on a mismatch.
    return std::string("s-" + name);
  }
};

TEST(Errors, ObservationCallsHooksInOrderAndShieldsThrowingOnes) {
  std::vector<std::string> log, lines;
  SetLogSink([&](const std::string& l) { lines.push_back(l); });
  Extensions hooks{std::make_shared<Hook>("a", &log, true), std::make_shared<Hook>("b", &log)};
  Observation ob(hooks, "openai", "chat", "m");
  ob.Retry(support::NewError("x"), 1, std::chrono::nanoseconds(5));
  ob.SetResponse(std::string("r"));
  ob.Finish(nullptr);
  ob.Finish(support::NewError("again"));  // a second finish does nothing
  // The sink captures a local vector by reference, so it must be removed before the test returns.
  SetLogSink(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"telvano: extension callback panicked: boom"});
  // Hook a threw before logging its start, so it has no start entry and no state, yet it still
  // receives the retry and finish events.
  EXPECT_EQ(log, (std::vector<std::string>{"b start openai/chat/m", "a retry 1 none", "b retry 1 state",
                                           "a finish none resp ", "b finish s-b resp "}));
  Observation empty;
  empty.Finish(nullptr);
  EXPECT_TRUE(empty.Done());
}

}  // namespace
}  // namespace tovami::telvano
