// The server registry: look-up, blocking and asynchronous loading with queued
// callers, and the forwarding continuations, driven through a factory double.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/fakeserver.h"
#include "core/minebridge.h"

namespace kv {
namespace {

using test::FakeFactory;
using test::FakeServer;
using Ptr = MinecraftBridge::ServerPtr;

// The bridge is used without a daemon or a database. The factory double counts queries and holds
// asynchronous ones back until complete() is called, so a test decides what happens while a load
// is under way.
struct Registry : ::testing::Test {
  Registry()
      : bridge("/b", "bin", "data", "servers", "jar", UniqueFd(), false, 750, ""),
        factory(std::make_shared<FakeFactory>()) {
    bridge.setServerFactory(factory);
  }
  MinecraftBridge bridge;
  std::shared_ptr<FakeFactory> factory;

  // A load callback that records who was called with what.
  MinecraftBridge::LoadCallback record(const std::string& who) {
    // The name is captured by value because the callback may run long after record() has returned,
    // from inside complete().
    return [this, who](Ptr s) { calls.push_back({who, s}); };
  }
  struct Call {
    std::string who;
    // Null means that no server could be had for the id.
    Ptr server;
  };
  // Kept in the order the callbacks ran, which is what the ordering tests compare.
  std::vector<Call> calls;
};

// The callback has run before loadServer returns, so a caller must be ready to be answered inside
// its own call.
TEST_F(Registry, RegisteredServerIsAnsweredInsideTheCall) {
  auto s = std::make_shared<FakeServer>(5);
  bridge.registerServer(s);
  bridge.loadServer(5, record("a"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].server, s);
  EXPECT_EQ(factory->asyncQueries, 0);
}

// Covers both ways in, asynchronous and blocking. Text that merely starts with a number, such as
// 1.5, 0x10 or 5 5, is refused whole and not read as 1, 0 or 5.
TEST_F(Registry, IdThatIsNoDecimalIntegerIsAnsweredWithNothingAndNoQuery) {
  for (const char* id : {"abc", "", "1.5", "0x10", "ALL", "5 5"}) {
    calls.clear();
    // The explicit std::string picks the overload that parses text.
    bridge.loadServer(std::string(id), record(id));
    ASSERT_EQ(calls.size(), 1u) << id;
    EXPECT_EQ(calls[0].server, nullptr) << id;
    EXPECT_EQ(bridge.serverById(std::string(id), true), nullptr) << id;
  }
  EXPECT_EQ(factory->asyncQueries, 0);
  EXPECT_EQ(factory->blockingQueries, 0);
}

// Leading zeros, surrounding blanks and a sign are accepted, so 007, +7 and a padded 7 all reach
// the server registered as 7.
TEST_F(Registry, TextIdsAreDecimalIntegers) {
  auto s = std::make_shared<FakeServer>(7);
  bridge.registerServer(s);
  EXPECT_EQ(bridge.serverById(std::string("007"), false), s);
  EXPECT_EQ(bridge.serverById(std::string(" 7 "), false), s);
  EXPECT_EQ(bridge.serverById(std::string("+7"), false), s);
  // A negative id is a valid integer too: it gets as far as the factory and is loaded from its
  // row.
  factory->rows[-3] = FakeFactory::Row::Valid;
  EXPECT_NE(bridge.serverById(std::string("-3"), true), nullptr);
}

// The first caller starts the query and the later ones join its queue, whether they give the id as
// a number or as text. One result then answers all three with the same instance.
TEST_F(Registry, ThreeCallersShareOneLoadAndAreAnsweredInOrder) {
  factory->rows[4] = FakeFactory::Row::Valid;
  bridge.loadServer(4, record("A"));
  bridge.loadServer(std::string("4"), record("B"));
  bridge.loadServer(4, record("C"));
  EXPECT_EQ(factory->asyncQueries, 1);
  EXPECT_TRUE(calls.empty());
  // The entry in loadingServers marks the load as under way. It has to disappear with the answer,
  // or later callers would queue behind a load that never finishes.
  EXPECT_TRUE(bridge.loadingServers.count(4));
  factory->complete();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].who, "A");
  EXPECT_EQ(calls[1].who, "B");
  EXPECT_EQ(calls[2].who, "C");
  ASSERT_NE(calls[0].server, nullptr);
  EXPECT_EQ(calls[1].server, calls[0].server);
  EXPECT_EQ(calls[2].server, calls[0].server);
  EXPECT_FALSE(bridge.loadingServers.count(4));
  EXPECT_EQ(bridge.kvServers.at(4), calls[0].server);
}

// Four different failures must look the same to the callers: each is answered once with null, in
// order, and nothing about the failure is remembered.
TEST_F(Registry, ServerWithoutUsableRowAnswersNothingAndNextCallQueriesAgain) {
  struct Case {
    const char* name;
    bool hasRow;
    FakeFactory::Row row;
    bool queryFails;
  } cases[] = {
      {"no row", false, FakeFactory::Row::Valid, false},
      {"row of another daemon", true, FakeFactory::Row::OtherDaemon, false},
      {"construction throws", true, FakeFactory::Row::Throws, false},
      {"query fails", true, FakeFactory::Row::Valid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    factory->rows.clear();
    // Reset for each case because the check below counts exactly two queries: one shared by A, B
    // and C, and one for D.
    factory->asyncQueries = 0;
    if (c.hasRow) factory->rows[4] = c.row;
    bridge.loadServer(4, record("A"));
    bridge.loadServer(4, record("B"));
    bridge.loadServer(4, record("C"));
    factory->complete(c.queryFails);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].who + calls[1].who + calls[2].who, "ABC");
    for (const Call& call : calls) EXPECT_EQ(call.server, nullptr);
    EXPECT_TRUE(bridge.kvServers.empty());
    EXPECT_FALSE(bridge.loadingServers.count(4));
    // D comes after the failure and must start a fresh query instead of getting a remembered null.
    bridge.loadServer(4, record("D"));
    EXPECT_EQ(factory->asyncQueries, 2);
    // D's load is never completed. Both the factory's and the bridge's record of it are dropped,
    // or the next case's callers would join D's queue and no new query would start.
    factory->pending.clear();
    bridge.loadingServers.clear();
  }
}

// With loading switched off, the look-up answers null although a load is under way. It neither
// starts a blocking query nor takes the result away from the waiting caller.
TEST_F(Registry, LookUpWithoutLoadingDoesNotDisturbAnAsyncLoad) {
  factory->rows[4] = FakeFactory::Row::Valid;
  bridge.loadServer(4, record("A"));
  EXPECT_EQ(bridge.serverById(4, false), nullptr);
  EXPECT_EQ(factory->blockingQueries, 0);
  factory->complete();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].server, nullptr);
}

TEST_F(Registry, BlockingLoadRacingAnAsyncOneYieldsOneInstance) {
  factory->rows[4] = FakeFactory::Row::Valid;
  bridge.loadServer(4, record("A"));
  bridge.loadServer(4, record("B"));
  // The blocking call does not wait for the pending query; it runs its own and registers the
  // instance first.
  Ptr blocking = bridge.serverById(4, true);
  ASSERT_NE(blocking, nullptr);
  EXPECT_EQ(bridge.kvServers.at(4), blocking);
  EXPECT_EQ(factory->constructed, 1);
  factory->complete();
  EXPECT_EQ(factory->constructed, 1) << "the async result must not build a second instance";
  ASSERT_EQ(calls.size(), 2u);
  // The queued callers get the instance that is already registered, so everyone works with the
  // same object.
  EXPECT_EQ(calls[0].server, blocking);
  EXPECT_EQ(calls[1].server, blocking);
  EXPECT_EQ(bridge.kvServers.at(4), blocking);
}

// A row of another daemon and a missing row both give null, and each look-up costs one blocking
// query.
TEST_F(Registry, BlockingLoadOfUnusableServerRegistersNothing) {
  factory->rows[8] = FakeFactory::Row::OtherDaemon;
  EXPECT_EQ(bridge.serverById(8, true), nullptr);
  EXPECT_EQ(bridge.serverById(9, true), nullptr);  // no row
  EXPECT_TRUE(bridge.kvServers.empty());
  EXPECT_EQ(factory->blockingQueries, 2);
}

// Look-ups do not check validity again: once registered, an instance is returned until it is
// unregistered, even if it has become invalid since.
TEST_F(Registry, RegisteredInstanceThatTurnedInvalidIsStillReturned) {
  auto s = std::make_shared<FakeServer>(3);
  bridge.registerServer(s);
  s->valid_ = false;
  EXPECT_EQ(bridge.serverById(3, true), s);
  bridge.loadServer(3, record("A"));
  EXPECT_EQ(calls.at(0).server, s);
}

TEST_F(Registry, RegisteringTheSameIdReplacesAndUnregisteringIsIdempotent) {
  auto a = std::make_shared<FakeServer>(3);
  auto b = std::make_shared<FakeServer>(3);
  bridge.registerServer(a);
  bridge.registerServer(b);
  EXPECT_EQ(bridge.kvServers.size(), 1u);
  EXPECT_EQ(bridge.kvServers.at(3), b);
  // The second call finds no entry and must do nothing, so callers need not check first.
  bridge.unregisterServer(*b);
  bridge.unregisterServer(*b);
  EXPECT_TRUE(bridge.kvServers.empty());
}

TEST_F(Registry, ThrowingCallbackStillLetsTheOthersRunAndFreesTheId) {
  factory->rows[4] = FakeFactory::Row::Valid;
  // This callback throws before recording anything, hence the single call expected below. The
  // exception must not leave complete() either, or the test would fail there.
  bridge.loadServer(4, [](Ptr) { throw std::runtime_error("caller broke"); });
  bridge.loadServer(4, record("B"));
  factory->complete();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].who, "B");
  EXPECT_FALSE(bridge.loadingServers.count(4));
}

// A's callback asks for the same id again while the callers are being told of the failure. The id
// still counts as loading, so the new caller goes to the end of the queue behind B and no second
// query starts. The walk over the queue must therefore cope with it growing.
TEST_F(Registry, CallerJoiningDuringAFailedNotificationIsAnsweredInTheSamePass) {
  bridge.loadServer(4, [this](Ptr s) {
    calls.push_back({"A", s});
    bridge.loadServer(4, record("late"));
  });
  bridge.loadServer(4, record("B"));
  factory->complete();  // no row
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].who + calls[1].who + calls[2].who, "ABlate");
  EXPECT_EQ(factory->asyncQueries, 1);
  EXPECT_FALSE(bridge.loadingServers.count(4));
}

TEST_F(Registry, FactoryThatCannotStartTheQueryAnswersAndFreesTheId) {
  // Throws before any query is queued, so no completion will ever come; the bridge itself has to
  // answer the caller and clear the loading mark.
  struct Broken : FakeFactory {
    void loadAsync(int, std::function<void(Make)>, std::function<void()>) override {
      throw std::runtime_error("queue closed");
    }
  };
  bridge.setServerFactory(std::make_shared<Broken>());
  bridge.loadServer(4, record("A"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].server, nullptr);
  EXPECT_FALSE(bridge.loadingServers.count(4));
}

// A plain test, because the fixture sets a factory in its constructor. The caller must still get
// its one answer, null, within the call.
TEST(RegistryWithoutFactory, LoadingAnswersNothingAndRegistersNothing) {
  MinecraftBridge bridge("/b", "bin", "data", "servers", "jar", UniqueFd(), false, 750, "");
  std::vector<Ptr> got;
  bridge.loadServer(4, [&](Ptr s) { got.push_back(s); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], nullptr);
  EXPECT_EQ(bridge.serverById(4, true), nullptr);
  EXPECT_TRUE(bridge.loadingServers.empty());
  EXPECT_TRUE(bridge.kvServers.empty());
}

// --- forwarding continuations ---

struct Replies {
  std::vector<Reply> got;
  Respond respond() {
    // The returned object points back to this one, so a Replies must outlive whatever still holds
    // its Respond.
    return Respond([this](const Reply& r) { got.push_back(r); });
  }
};

// The error repeats the id as the caller typed it, 007, and not the parsed number 7.
TEST_F(Registry, ForwardToServerThatCameNotAnswersServerNotFoundWithTheIdAsWritten) {
  Replies r;
  bridge.cbSendToServer(nullptr, "007", "status", r.respond());
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0].kind, Reply::Kind::Nack);
  EXPECT_EQ(r.got[0].text, "Server not found (007)");
}

// A server that answers later (its handler returned nothing) answers
// through `respond` itself: nothing is sent for it here.
TEST_F(Registry, ForwardToAServerThatAnswersLaterSendsNothingForIt) {
  auto s = std::make_shared<FakeServer>(7);
  // An empty result means that the handler will answer later through the Respond it was given.
  s->onCommand = [](const std::string&, const Respond&, bool) -> CommandResult {
    return std::nullopt;
  };
  Replies r;
  bridge.cbSendToServer(s, "7", "start", r.respond());
  ASSERT_EQ(s->commands.size(), 1u);
  EXPECT_TRUE(r.got.empty());
}

TEST_F(Registry, ForwardToServerTurnsItsResultIntoOneStatusLine) {
  struct Case {
    CommandResult result;
    Reply::Kind kind;
    std::string text;
  } cases[] = {
      {CommandReply{true, "Server starting"}, Reply::Kind::Ack, "Server starting"},
      {CommandReply{false, "Server suspended"}, Reply::Kind::Nack, "Server suspended"},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<FakeServer>(7);
    // Capturing the case by reference is fine here: the server and its handler do not outlive this
    // round of the loop.
    s->onCommand = [&](const std::string&, const Respond&, bool) { return c.result; };
    Replies r;
    bridge.cbSendToServer(s, "7", "start", r.respond());
    ASSERT_EQ(s->commands.size(), 1u);
    EXPECT_EQ(s->commands[0].cmd, "start");
    EXPECT_TRUE(s->commands[0].broadcast) << "a server loaded on demand gets the broadcast flag";
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(r.got[0].kind, c.kind);
    EXPECT_EQ(r.got[0].text, c.text);
  }
}

// Server 1 gets the command inside the call, while 2 and 3 start one query each, which makes the
// two counted below. An id without a row must not stop the others.
TEST_F(Registry, ForwardToAllReachesLoadedAtOnceAndOthersAfterTheirLoad) {
  auto loaded = std::make_shared<FakeServer>(1);
  bridge.registerServer(loaded);
  factory->rows[2] = FakeFactory::Row::Valid;  // 3 has no row
  Replies r;
  bridge.cbSendToAll({1, 2, 3}, "say hi", r.respond());
  ASSERT_EQ(loaded->commands.size(), 1u);
  EXPECT_TRUE(loaded->commands[0].broadcast);
  EXPECT_EQ(factory->asyncQueries, 2);
  // One call completes one pending query, in the order the ids were given.
  factory->complete();  // 2
  factory->complete();  // 3: skipped silently
  ASSERT_EQ(factory->made.size(), 2u);
  auto two = bridge.kvServers.at(2);
  // The cast holds because the factory double builds FakeServer objects.
  auto* fake = static_cast<FakeServer*>(two.get());
  ASSERT_EQ(fake->commands.size(), 1u);
  EXPECT_EQ(fake->commands[0].cmd, "say hi");
  EXPECT_TRUE(r.got.empty()) << "the servers' own results are never reported";
}

}  // namespace
}  // namespace kv
