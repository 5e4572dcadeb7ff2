/*
 * Tests the record types: the message text and code of each ActionError alternative, context
 * merging, and the escaped form of action addresses. It also covers argument lookup, both kinds of
 * action spec, and resource builders with lookup.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "actions/context.hpp"
#include "actions/encoded_action.hpp"
#include "actions/error.hpp"
#include "actions/resource.hpp"

namespace za = zarn_actions;

TEST(ActionError, TextFormNamesTheVariantAndItsDetail) {
  // A document error carries its own text, so the expected message is built from that text rather
  // than spelled out.
  const zarn::crdt::Error doc_error = zarn::crdt::error(zarn::crdt::Errc::refused, "put map");
  const std::vector<std::pair<za::ActionError, std::string>> cases = {
      {za::ActionError::UnknownType{"chat.foo"}, "unknown action type: chat.foo"},
      {za::ActionError::Decode{"chat.action", {"expected value", 1, 7}},
       "cannot decode chat.action payload: expected value at line 1 column 7"},
      {za::ActionError::Encode{{"number out of range"}},
       "cannot encode action payload: number out of range"},
      {za::ActionError::Refused{"read only"}, "action refused: read only"},
      {doc_error, "document error: " + doc_error.text()},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
  EXPECT_TRUE(za::ActionError(doc_error).is<za::ActionError::Document>());
  const za::ActionError decode = za::ActionError::Decode{"chat.action", {"x"}};
  ASSERT_NE(decode.get_if<za::ActionError::Decode>(), nullptr);
  EXPECT_EQ(decode.get_if<za::ActionError::Decode>()->type_id, "chat.action");
  // The code follows the alternative held.
  using Errc = za::ActionError::Errc;
  EXPECT_EQ(za::ActionError(doc_error).code, Errc::document);
  EXPECT_EQ(decode.code, Errc::decode);
  EXPECT_EQ(za::ActionError(za::ActionError::Refused{"x"}).code, Errc::refused);
}

TEST(ActionContext, EnrichedByFillsOnlyTheEmptyParts) {
  za::ActionContext call;
  call.label = "Mark channel read";
  call.resource = {"chat.channel", "chat.channel:c_general", "c_general"};
  call.attributes = {{"a", "call"}};

  za::ActionContext host;
  host.label = "host label";
  host.source = {"org.zarn.Host", "Host"};
  host.resource = {"host.kind", "host:1", "Host"};
  host.origin = "menu";
  host.attributes = {{"a", "host"}, {"b", "host"}};

  const auto merged = call.enriched_by(host);
  // The call set label and resource, so those stay. Source and origin were empty on the call, so
  // they come from the host.
  EXPECT_EQ(merged.label, "Mark channel read");
  EXPECT_EQ(merged.source, host.source);
  EXPECT_EQ(merged.resource, call.resource);
  EXPECT_EQ(merged.origin, "menu");
  // Neither side set a description, so it stays empty.
  EXPECT_TRUE(merged.description.empty());
  // Key a keeps the call's value, and the host's key b is appended after it.
  const std::vector<std::pair<std::string, std::string>> attrs = {{"a", "call"}, {"b", "host"}};
  EXPECT_EQ(merged.attributes, attrs);
  // Enriching by an empty context changes nothing.
  EXPECT_EQ(call.enriched_by(za::ActionContext{}), call);
}

TEST(ActionAddress, EncodeIsUnambiguousAndDecodesBack) {
  const std::vector<za::ActionAddress> cases = {
      {"chat.channel:c_general", "open"},
      {"chat.reaction:m_1:👍", "remove"},
      {"a#b", "c#d"},
      {"100%", "%23"},
      {std::string("ctl\x1f\x01\n", 6), "x"},
      {"", ""},
  };
  for (const auto& address : cases) {
    const std::string text = address.encode();
    // Control bytes must not appear raw in the encoded text.
    EXPECT_EQ(text.find('\x1f'), std::string::npos);
    EXPECT_EQ(text.find('\x01'), std::string::npos);
    auto back = za::ActionAddress::decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, address);
  }
  EXPECT_EQ((za::ActionAddress{"chat.channel:c_general", "open"}.encode()),
            "chat.channel:c_general#open");
  // Different addresses never share a text.
  EXPECT_NE((za::ActionAddress{"a#b", "c"}.encode()), (za::ActionAddress{"a", "b#c"}.encode()));
}

TEST(ActionAddress, DecodeRejectsTextsEncodeNeverGives) {
  // Each text fails a different check: no '#', a second raw '#', a '%' without two hex digits
  // after it, non-hex digits, a needless escape (%41 for A), lower-case hex, and a raw control
  // byte. The texts with %41 and %2f unescape cleanly but differ from encode's spelling.
  for (const std::string text : {"no separator", "a#b#c", "a%2#b", "a%zz#b", "a%#b", "a%4#b",
                                 "%41#b", "a%2f#b", "a\x01#b"}) {
    EXPECT_FALSE(za::ActionAddress::decode(text).has_value()) << text;
  }
}

TEST(ActionArgs, TextIsNoneWhenMissingAndLastValueWins) {
  // Setting the same key twice keeps the second value. A missing key gives nullopt, not an empty
  // string.
  const auto args = za::ActionArgs().with_text("value", "  hi ").with_text("value", "there");
  EXPECT_EQ(args.text("value"), "there");
  EXPECT_EQ(args.text("other"), std::nullopt);
  EXPECT_EQ(za::ActionArgs().text("value").value_or(""), "");
}

TEST(ActionSpec, PayloadAndHandlerSpecsGiveTheirEncodedAction) {
  const auto payload = za::EncodedAction::from_text("chat.action", R"({"DeleteChannel":{}})");
  // A payload spec has no parameters and returns its payload whatever the arguments. It reports no
  // effect here because neither the spec nor this payload sets one.
  const za::ActionSpec ready = za::ActionSpec("delete", "Delete channel", payload).destructive();
  EXPECT_TRUE(ready.is_destructive());
  EXPECT_TRUE(ready.has_payload());
  EXPECT_TRUE(ready.params().empty());
  EXPECT_EQ(ready.encoded(za::ActionArgs{}), payload);
  EXPECT_EQ(ready.effect(), std::nullopt);

  const za::ActionSpec param(
      "attach", "Attach file", {za::TextParam{"value", "File path", "/var/workspace/report.pdf"}},
      [](const za::ActionArgs& args) {
        return za::enforce_operation_type(
            za::EncodedAction::from_text("chat.operation", args.text("value").value_or("")),
            za::EffectClass::effect);
      });
  EXPECT_FALSE(param.is_destructive());
  EXPECT_FALSE(param.has_payload());
  ASSERT_EQ(param.params().size(), 1u);
  EXPECT_EQ(param.params()[0].key, "value");
  // The handler builds the payload from the value argument and stamps it with the effect class.
  const auto run = param.encoded(za::ActionArgs().with_text("value", "/tmp/a.png"));
  EXPECT_EQ(run.kind, "chat.operation");
  EXPECT_EQ(run.payload_text(), "/tmp/a.png");
  EXPECT_EQ(run.effect, za::EffectClass::effect);

  const auto op = za::enforce_operation_type(za::EncodedAction::from_text("chat.operation", "{}"),
                                             za::EffectClass::view);
  // A payload's effect shows through the spec until with_effect overrides it.
  EXPECT_EQ(za::ActionSpec("open", "Open", op).effect(), za::EffectClass::view);
  EXPECT_EQ(za::ActionSpec("open", "Open", op).with_effect(za::EffectClass::effect).effect(),
            za::EffectClass::effect);
  // Any byte is a class; only view and effect are named.
  const auto other = static_cast<za::EffectClass>(7);
  EXPECT_EQ(za::enforce_operation_type(op, other).effect, other);
}

TEST(Resource, BuildersAppendInOrderAndFindLooksThroughDescendants) {
  const auto open = za::EncodedAction::from_text("chat.operation", "{}");
  const za::Resource call("chat.call", "chat.call:c_lounge", "Call: 🔊 lounge");
  const za::Resource base("chat.channel", "chat.channel:c_lounge", "🔊 lounge");
  const za::Resource channel = base.with_action(za::ActionSpec("open", "Open conversation", open))
                                   .with_action(za::ActionSpec("delete", "Delete", open))
                                   .with_child(call);
  EXPECT_TRUE(base.actions.empty());  // the const form copies
  ASSERT_EQ(channel.actions.size(), 2u);
  EXPECT_EQ(channel.actions[0].id(), "open");
  EXPECT_EQ(channel.actions[1].id(), "delete");
  ASSERT_NE(channel.find_action("delete"), nullptr);
  EXPECT_EQ(channel.find_action("missing"), nullptr);
  // find reaches the child resource by searching below the node it is called on.
  ASSERT_NE(channel.find("chat.call:c_lounge"), nullptr);
  EXPECT_EQ(channel.find("chat.call:c_lounge")->title, "Call: 🔊 lounge");
  EXPECT_EQ(channel.find("chat.call:other"), nullptr);
}
