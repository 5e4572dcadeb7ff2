/*
 * Tests the dispatch path end to end, covering the free dispatch functions with a counting
 * transport and the ActionHost. The host records the heads before its first successful dispatch
 * and the last encoded action. It also logs failures at warn level, merges contexts and decodes
 * payloads through a registry. The fixture resets the before-dispatch seam, its reports and the
 * captured log around each test, so no state carries between tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/action_host.hpp"
#include "actions/registry.hpp"
#include "base/log.hpp"
#include "test_action.hpp"

namespace za = zarn_actions;
using test_actions::SetNumber;
using zarn::crdt::Document;
using zarn_actions::ActionHost;

namespace {

std::vector<std::string> g_log;
// Log sink that keeps only warn lines, the level at which the host's failure messages are checked.
void capture(zarn::log::Level level, std::string_view line) {
  if (level == zarn::log::Level::warn) g_log.emplace_back(line);
}

// Reads an integer at a root key. It gives nullopt when the key is missing, holds no value, or
// holds something other than a 64-bit integer scalar.
std::optional<std::int64_t> number(const Document& doc, std::string_view key) {
  auto v = doc.get(Document::root(), key);
  if (!v || !*v) return std::nullopt;
  const auto* s = std::get_if<zarn::crdt::Scalar>(&**v);
  if (s == nullptr || s->get_if<std::int64_t>() == nullptr) return std::nullopt;
  return *s->get_if<std::int64_t>();
}

class Dispatch : public ::testing::Test {
 protected:
  // Clears the seam and its reports before installing the capturing sink. Each test therefore
  // starts with no seam heads and an empty log.
  void SetUp() override {
    zarn_actions::set_typed_action_before(nullptr);
    zarn_actions::clear_typed_action_reports();
    g_log.clear();
    zarn::log::set_sink(&capture);
    zarn::log::set_level(zarn::log::Level::off);
  }
  void TearDown() override {
    zarn::log::set_sink(nullptr);
    zarn_actions::set_typed_action_before(nullptr);
    zarn_actions::clear_typed_action_reports();
  }
  Document doc;
  ActionHost host;
};

// Counts what reaches it.
struct CountingTransport final : za::ActionTransport {
  int replicated = 0;
  za::Heads last_heads;
  void replicate(const za::EncodedAction&, std::span<const std::uint8_t>,
                 std::span<const zarn::crdt::ChangeHash> heads) override {
    ++replicated;
    last_heads.assign(heads.begin(), heads.end());
  }
  bool is_in_process() const override { return true; }
};

}  // namespace

TEST_F(Dispatch, HostKeepsTheHeadsBeforeTheFirstSuccessAndTheLastEncodedAction) {
  SetNumber first("a", 1), second("b", 2), third("c", 3);
  // The seed write gives the document heads before any dispatch, so start is a real point to
  // compare against.
  ASSERT_TRUE(doc.put(Document::root(), "seed", zarn::crdt::Scalar::i64(0)));
  const za::Heads start = doc.heads();

  ASSERT_TRUE(host.dispatch_typed(doc, "test.number", first, first.writer(), std::nullopt));
  const za::Heads after_first = doc.heads();
  ASSERT_TRUE(host.dispatch_typed(doc, "test.number", second, second.writer(), std::nullopt));

  EXPECT_EQ(number(doc, "a"), 1);
  EXPECT_EQ(number(doc, "b"), 2);
  // pending_heads still holds start after the second dispatch, because only the first success
  // since the last take sets it. last_action tracks the most recent success.
  EXPECT_EQ(host.pending_heads(), start);
  EXPECT_EQ(host.last_action(), za::EncodedAction::from_text("test.number", second.json()));
  EXPECT_NE(after_first, start);

  // Taking hands them over once and leaves none.
  EXPECT_EQ(host.take_pending_heads(), start);
  EXPECT_EQ(host.take_pending_heads(), std::nullopt);

  // After the take, the next dispatch records the heads just before it as the new pending point.
  const za::Heads before_third = doc.heads();
  host.dispatch_with_context(doc, "test.number", third, third.writer(), std::nullopt);
  EXPECT_EQ(host.pending_heads(), before_third);
  EXPECT_EQ(host.last_action()->payload_text(), third.json());
  EXPECT_TRUE(g_log.empty());
  EXPECT_TRUE(zarn_actions::typed_action_reports().empty());
}

TEST_F(Dispatch, EachDispatchIsOneChangeHandedToTheTransport) {
  SetNumber action("n", 7);
  CountingTransport transport;
  const auto actor = doc.actor_id();
  const auto before = doc.heads();
  auto outcome = za::dispatch_by(doc, action, za::EncodedAction::from_text("test.number", "{}"),
                                 transport, actor);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_NE(outcome->heads, before);
  EXPECT_EQ(outcome->heads, doc.heads());
  // No operations are left pending, so reading heads inside the executor committed the action's
  // write.
  EXPECT_EQ(doc.pending_ops(), 0u);
  EXPECT_EQ(outcome->context, std::nullopt);
  EXPECT_EQ(transport.replicated, 1);
  EXPECT_EQ(transport.last_heads, outcome->heads);

  action.local_only = true;
  // A local-only action still applies, but the transport count stays at one.
  ASSERT_TRUE(za::dispatch_by(doc, action, {}, transport, actor));
  EXPECT_EQ(transport.replicated, 1);

  za::ActionContext ctx;
  ctx.label = "Set";
  auto with_ctx = za::dispatch_by_with_context(doc, action, {}, transport, actor, ctx);
  ASSERT_TRUE(with_ctx.has_value());
  EXPECT_EQ(with_ctx->context, ctx);
  EXPECT_TRUE(za::LocalTransport{}.is_in_process());
}

TEST_F(Dispatch, ExecutorRefusesAnotherActorAndFailuresReachNoTransport) {
  SetNumber action("n", 7);
  CountingTransport transport;
  auto actor = doc.actor_id();
  // Flipping one byte gives an actor of the same length that differs from the document's.
  actor[0] ^= 0xff;
  const auto ops = doc.op_count();
  auto wrong = za::dispatch_by(doc, action, {}, transport, actor);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().is<za::ActionError::Refused>());
  // The op count is unchanged because the actor check runs before apply.
  EXPECT_EQ(doc.op_count(), ops);

  action.refuse = true;
  auto refused = za::dispatch_by(doc, action, {}, transport, doc.actor_id());
  ASSERT_FALSE(refused.has_value());
  // The action's own refusal comes back unchanged as the dispatch error.
  EXPECT_EQ(refused.error(), za::ActionError(za::ActionError::Refused{"no n"}));

  // A write the document refuses comes back as the document's own error.
  action.refuse = false;
  // A write filter that refuses every write makes the document, not the action, fail the apply.
  doc.set_write_filter([](const zarn::crdt::WriteInfo&) { return false; });
  auto doc_refused = za::dispatch_by(doc, action, {}, transport, doc.actor_id());
  ASSERT_FALSE(doc_refused.has_value());
  ASSERT_TRUE(doc_refused.error().is<za::ActionError::Document>());
  EXPECT_EQ(doc_refused.error().get_if<za::ActionError::Document>()->error.code,
            zarn::crdt::Errc::refused);
  // None of the three failures reached the transport.
  EXPECT_EQ(transport.replicated, 0);
  EXPECT_EQ(doc.op_count(), ops);
}

TEST_F(Dispatch, ReportOnlyWhenTypedActionBeforeGaveHeads) {
  SetNumber action("n", 1);
  // With the default seam, which gives no heads, a successful dispatch reports nothing.
  ASSERT_TRUE(host.dispatch_typed(doc, "test.number", action, action.writer(), std::nullopt));
  EXPECT_TRUE(zarn_actions::typed_action_reports().empty());

  // The seam yields heads of its own choosing; those are reported and recorded.
  const za::Heads seam = doc.heads();
  zarn_actions::set_typed_action_before([&](Document&) { return std::optional<za::Heads>(seam); });
  EXPECT_EQ(zarn_actions::typed_action_before(doc), seam);
  // Taken so that the next success sets the pending heads afresh, which shows they come from the
  // seam.
  ASSERT_TRUE(host.take_pending_heads().has_value());
  SetNumber next("n", 2);
  ASSERT_TRUE(host.dispatch_typed(doc, "test.number", next, next.writer(), std::nullopt));
  ASSERT_EQ(zarn_actions::typed_action_reports().size(), 1u);
  // The report pairs the seam's heads with the document heads after the write.
  EXPECT_EQ(zarn_actions::typed_action_reports()[0].before, seam);
  EXPECT_EQ(zarn_actions::typed_action_reports()[0].after, doc.heads());
  EXPECT_EQ(host.pending_heads(), seam);

  // A failing dispatch reports nothing.
  next.refuse = true;
  EXPECT_FALSE(host.dispatch_typed(doc, "test.number", next, next.writer(), std::nullopt));
  EXPECT_EQ(zarn_actions::typed_action_reports().size(), 1u);

  // Back to the default: no heads.
  zarn_actions::set_typed_action_before(nullptr);
  EXPECT_EQ(zarn_actions::typed_action_before(doc), std::nullopt);
}

TEST_F(Dispatch, AFailureIsLoggedAndChangesNoHostState) {
  SetNumber ok("a", 1);
  // A first success gives the host pending heads and a last action to compare against after the
  // failures.
  host.dispatch_with_context(doc, "test.number", ok, ok.writer(), std::nullopt);
  const auto pending = host.pending_heads();
  const auto last = host.last_action();
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(last.has_value());
  const auto ops = doc.op_count();

  SetNumber refused("b", 2);
  refused.refuse = true;
  SetNumber unwritable("c", 3);
  // A payload writer that always fails, so encoding fails before the action is applied.
  const ActionHost::PayloadWriter failing = []() -> std::expected<std::string, za::JsonFault> {
    return std::unexpected(za::JsonFault{"value not representable"});
  };
  host.dispatch_with_context(doc, "test.number", refused, refused.writer(), std::nullopt);
  host.dispatch_with_context(doc, "test.number", unwritable, failing, std::nullopt);

  EXPECT_EQ(host.pending_heads(), pending);
  EXPECT_EQ(host.last_action(), last);
  EXPECT_EQ(doc.op_count(), ops);  // the encode failure never reached apply
  EXPECT_EQ(number(doc, "c"), std::nullopt);
  // Each failure logs one warn line with the error text and the payload kind.
  const std::vector<std::string> expected = {
      "action dispatch failed error=action refused: no b payload_kind=test.number",
      "action dispatch failed error=cannot encode action payload: value not representable "
      "payload_kind=test.number",
  };
  EXPECT_EQ(g_log, expected);

  // On a fresh host a failure leaves it empty.
  ActionHost fresh;
  EXPECT_FALSE(fresh.dispatch_typed(doc, "test.number", refused, refused.writer(), std::nullopt));
  EXPECT_EQ(fresh.pending_heads(), std::nullopt);
  EXPECT_EQ(fresh.last_action(), std::nullopt);
}

TEST_F(Dispatch, HostContextEnrichesTheCallsOrStandsInForIt) {
  SetNumber action("n", 1);
  za::ActionContext call;
  call.label = "Set number";
  // While the host has no context of its own, a call context comes back unchanged and an absent
  // one stays absent.
  auto plain = host.dispatch_typed(doc, "test.number", action, action.writer(), call);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->context, call);
  auto none = host.dispatch_typed(doc, "test.number", action, action.writer(), std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->context, std::nullopt);

  za::ActionContext own;
  own.label = "host";
  own.source = {"org.zarn.Host", "Host"};
  // Once the host has its own context, a call context is filled in from it. An absent call context
  // is replaced by a copy of the host's.
  host.set_own_context(own);
  auto enriched = host.dispatch_typed(doc, "test.number", action, action.writer(), call);
  ASSERT_TRUE(enriched.has_value());
  EXPECT_EQ(enriched->context, call.enriched_by(own));
  EXPECT_EQ(enriched->context->label, "Set number");
  EXPECT_EQ(enriched->context->source.app_name, "Host");
  auto copied = host.dispatch_typed(doc, "test.number", action, action.writer(), std::nullopt);
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(copied->context, own);
}

TEST_F(Dispatch, EncodedPayloadsRunThroughTheRegistry) {
  za::PayloadDecoderRegistry registry;
  // This decoder uses the payload text as the key and always writes 9. It fails only on an empty
  // payload.
  registry.insert(
      "test.number",
      [](std::string_view kind, std::span<const std::uint8_t> bytes) -> za::DecodeResult {
        const std::string text(bytes.begin(), bytes.end());
        if (text.empty())
          return std::unexpected(za::ActionError::Decode{std::string(kind), {"empty"}});
        return std::make_unique<SetNumber>(text, 9);
      });
  const auto encoded = za::EncodedAction::from_text("test.number", "k");
  ASSERT_TRUE(host.dispatch_encoded(doc, registry, encoded, std::nullopt));
  EXPECT_EQ(number(doc, "k"), 9);
  EXPECT_EQ(host.last_action(), encoded);
  const auto pending = host.pending_heads();

  auto unknown =
      host.dispatch_encoded(doc, registry, za::EncodedAction::from_text("x.y", "k"), std::nullopt);
  ASSERT_FALSE(unknown.has_value());
  // An unregistered kind fails as UnknownType before any decoder runs.
  EXPECT_EQ(unknown.error(), za::ActionError(za::ActionError::UnknownType{"x.y"}));
  auto undecodable = host.dispatch_encoded(
      doc, registry, za::EncodedAction::from_text("test.number", ""), std::nullopt);
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_TRUE(undecodable.error().is<za::ActionError::Decode>());
  // Neither failure replaced the last action or the pending heads.
  EXPECT_EQ(host.last_action(), encoded);
  EXPECT_EQ(host.pending_heads(), pending);
}
