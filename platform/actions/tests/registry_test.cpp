/*
 * Tests the payload decoder registry: lookup by kind, unknown kinds, and replacing and removing
 * decoders. It also checks the kind each decoder reports in its errors and the case of a decoder
 * that returns no action.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "actions/registry.hpp"
#include "test_action.hpp"

namespace za = zarn_actions;

namespace {

// Decodes "key=value" into a SetNumber; anything else is a decode error.
za::DecodeResult decode_set_number(std::string_view kind, std::span<const std::uint8_t> bytes) {
  const std::string text(bytes.begin(), bytes.end());
  const auto eq = text.find('=');
  // Fails when there is no '=' or nothing follows it. Otherwise the text before the first '=' is
  // the key and the rest is read as the value.
  if (eq == std::string::npos || eq + 1 == text.size()) {
    return std::unexpected(za::ActionError::Decode{std::string(kind), {"expected key=value"}});
  }
  return std::make_unique<test_actions::SetNumber>(text.substr(0, eq),
                                                   std::stoll(text.substr(eq + 1)));
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  // A view over the string's bytes, valid only while the string lives unchanged.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(PayloadDecoderRegistry, DecodesByKindAndReportsUnknownKinds) {
  za::PayloadDecoderRegistry registry;
  registry.insert("test.number", decode_set_number);
  EXPECT_TRUE(registry.contains("test.number"));

  auto ok = registry.decode("test.number", bytes_of("n=5"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->debug_text(), R"(SetNumber { key: "n", value: 5 })");

  auto bad = registry.decode("test.number", bytes_of("nonsense"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(),
            za::ActionError(za::ActionError::Decode{"test.number", {"expected key=value"}}));

  // The overload taking an EncodedAction reports that action's kind when no decoder is registered
  // for it.
  auto unknown = registry.decode(za::EncodedAction::from_text("chat.nothing", "n=5"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), za::ActionError(za::ActionError::UnknownType{"chat.nothing"}));
}

TEST(PayloadDecoderRegistry, RegisteringTwiceLeavesOneDecoderAndDropsTheOld) {
  za::PayloadDecoderRegistry registry;
  auto first_alive = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first_alive;
  registry.insert("test.number",
                  [held = std::move(first_alive)](std::string_view kind, auto) -> za::DecodeResult {
                    return std::unexpected(za::ActionError::Refused{"first " + std::string(kind)});
                  });
  registry.insert("test.number", decode_set_number);
  EXPECT_EQ(registry.size(), 1u);
  // Replacing the decoder destroyed the old one rather than just hiding it.
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(registry.decode("test.number", bytes_of("n=1")).has_value());

  EXPECT_TRUE(registry.remove("test.number"));
  // A second remove finds nothing and returns false.
  EXPECT_FALSE(registry.remove("test.number"));
  EXPECT_EQ(registry.size(), 0u);
}

TEST(PayloadDecoderRegistry, DecoderKeepsItsOwnCopyOfTheKind) {
  za::PayloadDecoderRegistry registry;
  std::string kind = "test.number";
  registry.insert(kind, decode_set_number);
  // The registry holds its own copy of the kind, so changing the caller's string afterwards leaves
  // the reported type id intact.
  kind.assign("overwritten");
  auto bad = registry.decode("test.number", bytes_of("?"));
  ASSERT_FALSE(bad.has_value());
  ASSERT_NE(bad.error().get_if<za::ActionError::Decode>(), nullptr);
  EXPECT_EQ(bad.error().get_if<za::ActionError::Decode>()->type_id, "test.number");
}

TEST(PayloadDecoderRegistry, ADecoderThatGivesNoActionIsRefusedNotDereferenced) {
  za::PayloadDecoderRegistry registry;
  // A decoder that returns a null action inside a successful result.
  registry.insert("test.null", [](std::string_view, auto) -> za::DecodeResult { return nullptr; });
  auto result = registry.decode("test.null", bytes_of("x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().is<za::ActionError::Refused>());
}
