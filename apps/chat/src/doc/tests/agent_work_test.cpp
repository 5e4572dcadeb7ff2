/*
 * Tests how agent work is stored on a message and read back. set_agent_work and write_agent_work
 * write the work into the message's "work" entry, and read_agent_work reads it. Each test starts
 * from a Fixture, a document holding one message "m" in conversation "c". Some tests write through
 * the setters; others build older shapes by hand with ensure_map and the put_ helpers. Checks then
 * read the work back, count document operations, or inspect the stored maps to confirm that only
 * changed parts are written.
 */
#include "doc/agent_work.hpp"

#include <gtest/gtest.h>

#include "doc/messages.hpp"
#include "doc/model_glue.hpp"
#include "doc/readers.hpp"
#include "doc/tests/doc_helpers.hpp"

using namespace chat;

namespace {

using chat::testing::kRoot;

// Only id, sequence, outcome and label vary between steps; the resource is fixed. The label has a
// default so that a later write with a different label shows whether the stored label changes.
AgentStep step(std::string id, std::uint64_t seq, AgentStepOutcome outcome,
               std::string label = "Label") {
  return AgentStep{std::move(id), seq, "chat.message:m", std::move(label), std::move(outcome)};
}

// Every value built here has the same Waiting state and Floor reasoning. Two calls that differ
// only in since or in trace therefore change only those parts, which the operation counts below
// rely on.
AgentWork work(std::int64_t since, std::vector<AgentStep> trace = {}) {
  AgentWork w;
  w.state = AgentWorkState::Waiting{"calendar"};
  w.since = since;
  w.reasoning = AgentReasoning{AgentRoute::Floor, "rule"};
  w.trace = std::move(trace);
  return w;
}

// Keeps the map of message "m" so tests can write work by ObjId as well as by conversation and
// message id. The located message is dereferenced without a check, so the insert must succeed.
struct Fixture {
  WorkspaceDoc doc;
  ObjId msg;
  Fixture() {
    NewMessage m;
    m.author = "u_bot";
    insert_message(doc, "c", "m", m);
    msg = locate_message(doc, "c", "m")->map;
  }
};

TEST(AgentWork, RoundTripAndNoRewrite) {
  Fixture f;
  // Steps "b" and "a" share sequence 2, so the expected order c, a, b shows how ties are broken.
  // "c" comes first with sequence 1, then "a" before "b" by id.
  const AgentWork w = work(
      10, {step("b", 2, AgentStepOutcome::Applied{}), step("a", 2, AgentStepOutcome::Refused{"no"}),
           step("c", 1, AgentStepOutcome::Asked{})});
  EXPECT_TRUE(set_agent_work(f.doc, "c", "m", w, std::nullopt));
  auto read = read_agent_work(f.doc, f.msg);
  ASSERT_TRUE(read);
  // Steps come back by sequence, then id.
  ASSERT_EQ(read->trace.size(), 3u);
  EXPECT_EQ(read->trace[0].id, "c");
  EXPECT_EQ(read->trace[1].id, "a");
  EXPECT_EQ(read->trace[2].id, "b");
  EXPECT_EQ(read->state, w.state);
  EXPECT_EQ(read->reasoning, w.reasoning);

  // Writing back exactly what was read must return false and add no operation to the document.
  const auto ops = f.doc.op_count();
  EXPECT_FALSE(set_agent_work(f.doc, "c", "m", *read, std::nullopt));
  EXPECT_EQ(f.doc.op_count(), ops);
}

TEST(AgentWork, OnlyChangedPartsAreRewritten) {
  Fixture f;
  write_agent_work(f.doc, f.msg, work(10, {step("s", 1, AgentStepOutcome::Asked{})}));
  // The work map and step "s" are kept by ObjId so that later checks read stored fields directly,
  // not through read_agent_work.
  const ObjId w = *get_object(f.doc, f.msg, "work");
  const ObjId s = *get_object(f.doc, *get_object(f.doc, w, "trace"), "s");

  auto ops = f.doc.op_count();
  // Only since changes, from 10 to 11. The test expects a single operation, the transition, so
  // nothing else is rewritten.
  write_agent_work(f.doc, f.msg, work(11, {step("s", 1, AgentStepOutcome::Asked{})}));
  EXPECT_EQ(f.doc.op_count(), ops + 1) << "only the transition";

  ops = f.doc.op_count();
  // Changing one step's outcome is expected to cost two operations: that step's present flag and
  // its outcome text, which holds outcome_json of the outcome.
  write_agent_work(f.doc, f.msg, work(11, {step("s", 1, AgentStepOutcome::Applied{})}));
  EXPECT_EQ(f.doc.op_count(), ops + 2) << "present and outcome of that step";
  EXPECT_EQ(get_str(f.doc, s, "outcome"), outcome_json(AgentStepOutcome::Applied{}));

  // A new label is not stored: an existing step keeps sequence, resource, label.
  write_agent_work(f.doc, f.msg,
                   work(11, {step("s", 7, AgentStepOutcome::NoChange{}, "New label")}));
  // Sequence 7 and a new label were passed, yet the stored step still reads sequence 1 and
  // "Label". Once a step id exists, those fields are not replaced.
  auto read = read_agent_work(f.doc, f.msg);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->trace[0].label, "Label");
  EXPECT_EQ(read->trace[0].sequence, 1u);
}

// A step with an empty id is never stored. A later write that names only "a" leaves "b" in place,
// because steps missing from a write are not removed.
TEST(AgentWork, EmptyIdsAreNotStoredAndDroppedStepsStay) {
  Fixture f;
  write_agent_work(
      f.doc, f.msg,
      work(1, {step("", 1, AgentStepOutcome::Asked{}), step("a", 1, AgentStepOutcome::Asked{}),
               step("b", 2, AgentStepOutcome::Asked{})}));
  write_agent_work(f.doc, f.msg, work(1, {step("a", 1, AgentStepOutcome::Asked{})}));
  auto read = read_agent_work(f.doc, f.msg);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->trace.size(), 2u);
  EXPECT_EQ(read->trace[0].id, "a");
  EXPECT_EQ(read->trace[1].id, "b");
}

// Lays out an older shape by hand: a state map with kind and did, since as its own integer, and
// reasoning with a present flag. The trace entries are keyed by eight digits and by a bare word.
TEST(AgentWork, OlderLayouts) {
  Fixture f;
  const ObjId w = ensure_map(f.doc, f.msg, "work");
  const ObjId state = ensure_map(f.doc, w, "state");
  put_str(f.doc, state, "kind", "doing");
  put_str(f.doc, state, "did", "x");
  put_int(f.doc, w, "since", 12);
  const ObjId reasoning = ensure_map(f.doc, w, "reasoning");
  put_bool(f.doc, reasoning, "present", true);
  put_str(f.doc, reasoning, "route", "model");
  put_str(f.doc, reasoning, "why", "because");
  const ObjId trace = ensure_map(f.doc, w, "trace");
  const ObjId legacy = ensure_map(f.doc, trace, "00000003");
  put_bool(f.doc, legacy, "present", true);
  // A negative sequence is expected to read as 0.
  put_int(f.doc, legacy, "sequence", -4);
  put_str(f.doc, legacy, "outcome", "refused");
  put_str(f.doc, legacy, "why", "not allowed");
  const ObjId word = ensure_map(f.doc, trace, "w");
  put_bool(f.doc, word, "present", true);
  // "paused" is not a known outcome word, so this step is dropped on read and only the digit-keyed
  // step survives.
  put_str(f.doc, word, "outcome", "paused");

  auto read = read_agent_work(f.doc, f.msg);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, AgentWorkState(AgentWorkState::Doing{"x", ""}));
  EXPECT_EQ(read->since, 12);
  EXPECT_EQ(read->reasoning, (AgentReasoning{AgentRoute::Model, "because"}));
  ASSERT_EQ(read->trace.size(), 1u) << "an unknown outcome word drops the step";
  // A trace key of eight digits comes back under the id legacy_step_ followed by those digits.
  EXPECT_EQ(read->trace[0].id, "legacy_step_00000003");
  EXPECT_EQ(read->trace[0].sequence, 0u);
  EXPECT_EQ(read->trace[0].outcome, AgentStepOutcome(AgentStepOutcome::Refused{"not allowed"}));

  // A write that does not name the legacy step leaves it as it is.
  write_agent_work(f.doc, f.msg, work(13));
  EXPECT_TRUE(get_bool(f.doc, legacy, "present"));
  auto after = read_agent_work(f.doc, f.msg);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->trace.size(), 1u);
  EXPECT_EQ(after->trace[0].id, "legacy_step_00000003");

  // An unknown route alone would only drop the reasoning. An unknown state kind together with an
  // empty transition leaves no readable state, so no work is read at all.
  put_str(f.doc, reasoning, "route", "oracle");
  put_str(f.doc, state, "kind", "paused");
  put_str(f.doc, w, "transition", "");
  EXPECT_FALSE(read_agent_work(f.doc, f.msg)) << "an unknown state kind gives no work";
}

// Map-form reasoning counts only when present is true and the route is known. The text "null" in
// place of the map also gives no reasoning, while the work itself is still read, since the result
// is dereferenced.
TEST(AgentWork, ReasoningMapVariants) {
  Fixture f;
  write_agent_work(f.doc, f.msg, work(1));
  const ObjId w = *get_object(f.doc, f.msg, "work");
  const ObjId reasoning = ensure_map(f.doc, w, "reasoning");
  put_bool(f.doc, reasoning, "present", false);
  put_str(f.doc, reasoning, "route", "model");
  EXPECT_FALSE(read_agent_work(f.doc, f.msg)->reasoning);
  put_bool(f.doc, reasoning, "present", true);
  put_str(f.doc, reasoning, "route", "oracle");
  EXPECT_FALSE(read_agent_work(f.doc, f.msg)->reasoning);
  put_str(f.doc, w, "reasoning", "null");
  EXPECT_FALSE(read_agent_work(f.doc, f.msg)->reasoning);
}

// Work kept as one JSON string on the message is read both by read_agent_work and by
// read_messages. Writing the same work replaces the string with a map. Text that does not parse
// gives no work.
TEST(AgentWork, WholeJsonTextIsReadThenReplacedByAMap) {
  Fixture f;
  const AgentWork w = work(5, {step("s", 1, AgentStepOutcome::Applied{})});
  std::string json;
  w.write_json(json);
  put_str(f.doc, f.msg, "work", json);
  EXPECT_EQ(read_agent_work(f.doc, f.msg), w);
  EXPECT_EQ(read_messages(f.doc, "c")[0].work, w);

  write_agent_work(f.doc, f.msg, w);
  // get_object succeeds only for an object, so this shows the string was replaced by a map.
  EXPECT_TRUE(get_object(f.doc, f.msg, "work"));
  EXPECT_EQ(read_agent_work(f.doc, f.msg), w);

  put_str(f.doc, f.msg, "work", "{not json");
  EXPECT_FALSE(read_agent_work(f.doc, f.msg));
}

// The say text fills the message text only while that text is empty. The second call returns true
// because since changed from 1 to 2, but the text stays "on it". An unknown message id returns
// false.
TEST(AgentWork, SayFillsOnlyAnEmptyText) {
  Fixture f;
  EXPECT_TRUE(set_agent_work(f.doc, "c", "m", work(1), std::string("on it")));
  EXPECT_EQ(read_messages(f.doc, "c")[0].text, "on it");
  EXPECT_TRUE(set_agent_work(f.doc, "c", "m", work(2), std::string("again")));
  EXPECT_EQ(read_messages(f.doc, "c")[0].text, "on it");
  EXPECT_FALSE(set_agent_work(f.doc, "c", "ghost", work(2), std::string("x")));
}

}  // namespace

// Two legacy steps keyed "00000001" and "00000002" are read, changed, and written back together
// with a new step whose id is itself eight digits.
TEST(AgentWork, LegacyStepsWrittenBackMoveToTheirNewIds) {
  Fixture f;
  const ObjId w = ensure_map(f.doc, f.msg, "work");
  put_str(f.doc, ensure_map(f.doc, w, "state"), "kind", "taken");
  put_int(f.doc, w, "since", 5);
  const ObjId trace = ensure_map(f.doc, w, "trace");
  for (const char* key : {"00000001", "00000002"}) {
    const ObjId s = ensure_map(f.doc, trace, key);
    put_bool(f.doc, s, "present", true);
    // key[7] is the last digit, so the sequences are 1 and 2.
    put_int(f.doc, s, "sequence", key[7] - '0');
    put_str(f.doc, s, "label", std::string("step ") + key);
    put_str(f.doc, s, "outcome", "applied");
  }
  auto read = read_agent_work(f.doc, f.msg);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->trace.size(), 2u);

  // Written back with one change of state, and a new step whose id is
  // eight digits: every step stays, under the id the reader gives it.
  AgentWork changed = *read;
  changed.since = 6;
  // The expected ids show that this eight-digit id is also stored as legacy_step_00000009.
  changed.trace.push_back(step("00000009", 9, AgentStepOutcome::Asked{}, "fresh"));
  EXPECT_TRUE(set_agent_work(f.doc, "c", "m", changed, std::nullopt));
  auto back = read_agent_work(f.doc, f.msg);
  ASSERT_TRUE(back);
  std::vector<std::string> ids, labels;
  for (const auto& s : back->trace) {
    ids.push_back(s.id);
    labels.push_back(s.label);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"legacy_step_00000001", "legacy_step_00000002",
                                           "legacy_step_00000009"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"step 00000001", "step 00000002", "fresh"}));
  // Only the old copies are hidden, and the same work again writes nothing.
  EXPECT_FALSE(get_bool(f.doc, *get_object(f.doc, trace, "00000001"), "present"));
  EXPECT_TRUE(get_bool(f.doc, *get_object(f.doc, trace, "legacy_step_00000001"), "present"));
  EXPECT_FALSE(set_agent_work(f.doc, "c", "m", changed, std::nullopt));
  EXPECT_FALSE(set_agent_work(f.doc, "c", "m", *back, std::nullopt));
}
