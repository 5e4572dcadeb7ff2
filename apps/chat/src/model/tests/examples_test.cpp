// The written forms, accepted inputs and error texts of every model value.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/agent_work.hpp"
#include "model/call_continuation.hpp"
#include "model/chat_action.hpp"
#include "model/chat_operation.hpp"
#include "model/records.hpp"

using namespace chat;

namespace {

// Serialises any model value through its write_json into a fresh string, so each expected text
// below is compared byte for byte: no spaces, keys in the order write_json emits them.
template <class T>
std::string written(const T& v) {
  // write_json receives an empty buffer, so the returned string holds exactly one value's written
  // form.
  std::string out;
  v.write_json(out);
  return out;
}

// Reads the input; gives the value written back, or "error: " and the error
// text without its position.
template <class T>
std::string via(std::string_view in) {
  // StoredAgentTransition is read through read_json_str and every other type through
  // read_json_bytes; because this is `if constexpr` inside a template, only the branch for the
  // given T is instantiated.
  if constexpr (std::is_same_v<T, StoredAgentTransition>) {
    auto v = T::read_json_str(in);
    if (!v) return "error: " + v.error().message;
    // A successful read is written straight back, so a case passes only when reading and writing
    // agree; e.g. the positional input {"MarkRead":["c_general","u_me",3]} must come back as the
    // keyed kMarkRead object.
    return written(*v);
  } else {
    auto v = T::read_json_bytes(in);
    if (!v) return "error: " + v.error().message;
    return written(*v);
  }
}

// One row of the read table: which reader to use, the input text, and what that reader must return
// for it.
struct ReadCase {
  // A plain function pointer lets rows for different types (via<ChatAction>, via<Mention>,
  // via<Span> and so on) live in one array.
  std::string (*read)(std::string_view);
  std::string in;
  std::string expect;  // the value written back, or "error: <text>"
};

// The 22 action names in the order the reader lists them after "unknown variant ..., expected one
// of"; the read and position tests build whole error texts from this string, so adding, renaming
// or reordering an action alternative means changing it too.
const std::string kAllActions =
    "`SendMessage`, `EditMessage`, `DeleteMessage`, `AddReaction`, `RemoveReaction`, "
    "`PinMessage`, `CreateChannel`, `CreateCategory`, `RenameCategory`, `DeleteCategory`, "
    "`SetCategoryCollapsed`, `ReorderChannel`, `RenameChannel`, `DeleteChannel`, "
    "`ArchiveChannel`, `MarkRead`, `SetAgentWork`, `JoinCall`, `LeaveCall`, `SetCallState`, "
    "`SetScreenShare`, `SetCallTicket`";
// The six operation names, in the order expected in ChatOperation's "unknown variant" errors.
const std::string kAllOperations =
    "`OpenWorkspace`, `OpenChannel`, `OpenCategory`, `RevealMessage`, `OpenPerson`, "
    "`ImportAttachment`";

// The compact written form of mark_read_action("c_general", "u_me", 3); it is used both as an
// input and as the expected write-back, so it anchors the round-trip cases.
const std::string kMarkRead = R"({"MarkRead":{"channel":"c_general","user":"u_me","count":3}})";
// What a SendMessage read with only its five required fields writes back: parent, attachment and
// reference come out as null and mentions as an empty array, so none of them is omitted on output.
const std::string kSendBare =
    R"({"SendMessage":{"channel":"c","id":"m","author":"u","ts":1,"text":"t","parent":null,)"
    R"("attachment":null,"mentions":[],"reference":null}})";
// AgentWork written with the Taken state and since 5; unlike SendMessage, an absent reasoning and
// an empty trace leave no key at all.
const std::string kTakenWork = R"({"state":{"state":"taken"},"since":5})";
// The complete written form with all four media flags and all four control flags; one read case
// derives a bad input from it by cutting off the final brace and appending an extra key.
const std::string kContinuation =
    R"({"workspace_id":"w","channel_id":"c","media":{"microphone":true,"camera":false,)"
    R"("screen_share":false,"share_audio":false},"controls":{"microphone_muted":false,)"
    R"("camera_muted":false,"screen_share_paused":false,"share_audio_muted":false}})";

}  // namespace

// Each row writes a value built in code and compares it to the literal form; this table fixes the
// casing rules: actions and operations are wrapped as {"Name":{...}}, unit enums such as SpanUnit
// and ChannelKind are bare strings, and AgentWorkState and AgentStepOutcome carry a lowercase
// "state" or "outcome" tag inside the object.
TEST(ModelExamples, WrittenFormsAreCompactInDeclarationOrder) {
  // A fully populated AgentWork: reasoning is present (so its key is written even with an empty
  // why) and the trace holds one step whose empty id and zero sequence are left out of the output.
  AgentWork full{AgentWorkState(work_state::Doing{"...", "..."}),
                 1700000000,
                 AgentReasoning{AgentRoute::Floor, ""},
                 {AgentStep{"", 0, "...", "...", AgentStepOutcome(step_outcome::Asked{})}}};
  // Pairs of actual and expected text; the two SetCallState rows show that
  // call_state_action("c_lounge", "u_me", false, false, true) writes the same form as the struct
  // built with talking and audio_only set, and the ResourceRef rows show a newline escaped as \n
  // while the non-ASCII bytes pass through unescaped.
  struct Case {
    std::string json, expect;
  } cases[] = {
      {written(mark_read_action("c_general", "u_me", 3)), kMarkRead},
      {written(send_message_action("c_general", "m_hello", "u_me", 1700000000, "hi @Lena",
                                   std::nullopt, std::nullopt, {Mention{"u_lena", 3, 5, false}},
                                   std::nullopt)),
       R"({"SendMessage":{"channel":"c_general","id":"m_hello","author":"u_me","ts":1700000000,)"
       R"("text":"hi @Lena","parent":null,"attachment":null,"mentions":[{"user":"u_lena",)"
       R"("start":3,"len":5,"is_agent":false}],"reference":null}})"},
      {written(ChatAction(action::SetCallState{"c_lounge", "u_me", true, false, false, true})),
       R"({"SetCallState":{"channel":"c_lounge","user":"u_me","talking":true,"muted":false,)"
       R"("deafened":false,"audio_only":true}})"},
      {written(call_state_action("c_lounge", "u_me", false, false, true)),
       R"({"SetCallState":{"channel":"c_lounge","user":"u_me","talking":true,"muted":false,)"
       R"("deafened":false,"audio_only":true}})"},
      {written(create_channel_action("w", "cat", "c", "n", ChannelKind::Voice)),
       R"({"CreateChannel":{"workspace":"w","category":"cat","id":"c","name":"n","kind":"Voice"}})"},
      {written(ChatOperation(operation::OpenWorkspace{"ws_home"})),
       R"({"OpenWorkspace":{"workspace":"ws_home"}})"},
      {written(ChatOperation(operation::OpenChannel{"ws_home", "c_general"})),
       R"({"OpenChannel":{"workspace":"ws_home","channel":"c_general"}})"},
      {written(ChatOperation(operation::RevealMessage{"ws_home", "c_general", "m_hello", {}})),
       R"({"RevealMessage":{"workspace":"ws_home","channel":"c_general","message":"m_hello",)"
       R"("parent":null}})"},
      {written(
           ChatOperation(operation::ImportAttachment{"c_general", "/var/workspace/report.pdf"})),
       R"({"ImportAttachment":{"channel":"c_general","path":"/var/workspace/report.pdf"}})"},
      {written(Attachment(attachment::Image{"a.png", "b", 640, 480})),
       R"({"Image":{"name":"a.png","blob":"b","w":640,"h":480}})"},
      {written(Attachment(attachment::Video{"v", "b", 1, 2, 3})),
       R"({"Video":{"name":"v","blob":"b","w":1,"h":2,"size":3}})"},
      {written(Attachment(attachment::File{"f", "b", 9})),
       R"({"File":{"name":"f","blob":"b","size":9}})"},
      {written(Mention{"u_me", 0, 5, false}),
       R"({"user":"u_me","start":0,"len":5,"is_agent":false})"},
      {written(Span{0, 4, SpanUnit::Chars}), R"({"start":0,"end":4,"unit":"Chars"})"},
      {written(SpanUnit(SpanUnit::Bytes)), R"("Bytes")"},
      {written(ChannelKind(ChannelKind::Voice)), R"("Voice")"},
      {written(ResourceRef{"k", "i", "l", std::nullopt}),
       R"({"kind":"k","id":"i","label":"l","span":null})"},
      {written(ResourceRef{"k", "i", "line\nd\xC3\xA9j\xC3\xA0", Span{1, 2, SpanUnit::Bytes}}),
       "{\"kind\":\"k\",\"id\":\"i\",\"label\":\"line\\nd\xC3\xA9j\xC3\xA0\",\"span\":{\"start\":1,"
       "\"end\":2,\"unit\":\"Bytes\"}}"},
      {written(AgentWorkState(work_state::Taken{})), R"({"state":"taken"})"},
      {written(AgentWorkState(work_state::Waiting{"..."})), R"({"state":"waiting","app":"..."})"},
      {written(AgentWorkState(work_state::Doing{"...", "..."})),
       R"({"state":"doing","did":"...","about":"..."})"},
      {written(AgentWorkState(work_state::Done{"..."})), R"({"state":"done","did":"..."})"},
      {written(AgentWorkState(work_state::Refused{})), R"({"state":"refused"})"},
      {written(AgentStepOutcome(step_outcome::Refused{"..."})),
       R"({"outcome":"refused","why":"..."})"},
      {written(AgentStepOutcome(step_outcome::Asked{})), R"({"outcome":"asked"})"},
      {written(AgentStepOutcome(step_outcome::Applied{})), R"({"outcome":"applied"})"},
      {written(AgentStepOutcome(step_outcome::NoChange{})), R"({"outcome":"no_change"})"},
      {written(AgentReasoning{AgentRoute::Model, "..."}), R"({"route":"model","why":"..."})"},
      {written(AgentStep{"", 0, "...", "...", AgentStepOutcome(step_outcome::Refused{"..."})}),
       R"({"resource":"...","label":"...","outcome":{"outcome":"refused","why":"..."}})"},
      {written(AgentStep{"s1", 2, "...", "...", AgentStepOutcome(step_outcome::Applied{})}),
       R"({"id":"s1","sequence":2,"resource":"...","label":"...","outcome":{"outcome":"applied"}})"},
      {written(AgentWork{AgentWorkState(work_state::Taken{}), 1700000000, std::nullopt, {}}),
       R"({"state":{"state":"taken"},"since":1700000000})"},
      {written(full),
       R"({"state":{"state":"doing","did":"...","about":"..."},"since":1700000000,)"
       R"("reasoning":{"route":"floor","why":""},"trace":[{"resource":"...","label":"...",)"
       R"("outcome":{"outcome":"asked"}}]})"},
      {written(StoredAgentTransition{AgentWorkState(work_state::Waiting{"..."}), 1700000000}),
       R"({"state":{"state":"waiting","app":"..."},"since":1700000000})"},
      {written(StoredAgentTransition{AgentWorkState(work_state::Doing{"d", "a"}), 1700000000}),
       R"({"state":{"state":"doing","did":"d","about":"a"},"since":1700000000})"},
      {written(ChatCallContinuation{"w", "c", {true, false, false, false}, {}}), kContinuation},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every mismatching row is reported in one run.
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expect);
}

// Reading is lenient in shape but strict in content: keys may come in any order, surrounding
// whitespace is skipped, unknown keys are dropped for actions, operations and records, and a
// struct may also be given as a positional array in declaration order, yet duplicated keys, wrong
// types, out-of-range integers and a second key beside the variant name are errors.
TEST(ModelExamples, ReadingAcceptsEveryFormAndReportsTheFirstFailure) {
  // Array forms may drop only trailing optional fields: SendMessage needs its first seven elements
  // (five fail, with "expected ... 9 elements"), SetAgentWork accepts three, while RevealMessage
  // and ResourceRef reject three although their object forms may omit the last field;
  // ChatCallContinuation, by contrast, rejects unknown keys such as `version` and `speaker`.
  const ReadCase cases[] = {
      // ChatAction
      {via<ChatAction>, kMarkRead, kMarkRead},
      {via<ChatAction>, R"({"MarkRead":{"count":3,"user":"u_me","channel":"c_general"}})",
       kMarkRead},
      {via<ChatAction>, R"( {"MarkRead":["c_general","u_me",3]} )", kMarkRead},
      {via<ChatAction>, R"("MarkRead")",
       "error: invalid type: unit variant, expected struct variant"},
      {via<ChatAction>, R"("Frobnicate")",
       "error: unknown variant `Frobnicate`, expected one of " + kAllActions},
      {via<ChatAction>, R"({"markRead":{}})",
       "error: unknown variant `markRead`, expected one of " + kAllActions},
      {via<ChatAction>, R"({"MarkRead":{"channel":"c","user":"u"}})",
       "error: missing field `count`"},
      {via<ChatAction>, R"({"MarkRead":{"user":"u"}})", "error: missing field `channel`"},
      {via<ChatAction>, R"({"MarkRead":["c","u"]})",
       "error: invalid length 2, expected struct variant ChatAction::MarkRead with 3 elements"},
      {via<ChatAction>, R"({"MarkRead":["c","u",3,4]})", "error: trailing characters"},
      {via<ChatAction>, R"({"MarkRead":null})",
       "error: invalid type: null, expected struct variant ChatAction::MarkRead"},
      {via<ChatAction>, R"({7:{}})",
       "error: invalid type: integer `7`, expected variant identifier"},
      {via<ChatAction>, R"({"JoinCall":{"channel":"c","user":"u","extra":{"deep":[1,2]}}})",
       R"({"JoinCall":{"channel":"c","user":"u"}})"},
      {via<ChatAction>, R"({"JoinCall":{"channel":"c","channel":"d","user":"u"}})",
       "error: duplicate field `channel`"},
      {via<ChatAction>, R"({"MarkRead":{"channel":"c","user":"u","count":3},"x":1})",
       "error: expected value"},
      {via<ChatAction>, R"(["MarkRead",["c","u",3]])", "error: expected value"},
      {via<ChatAction>,
       R"({"SendMessage":{"channel":"c","id":"m","author":"u","ts":1,"text":"t"}})", kSendBare},
      {via<ChatAction>,
       R"({"SendMessage":{"channel":"c","id":"m","author":"u","ts":1,"text":"t","mentions":null}})",
       "error: invalid type: null, expected a sequence"},
      {via<ChatAction>,
       R"({"SendMessage":{"channel":"c","id":"m","author":"u","ts":1,"text":"t","reference":null}})",
       kSendBare},
      {via<ChatAction>, R"({"SendMessage":["c","m","u",1,"t",null,null]})", kSendBare},
      {via<ChatAction>, R"({"SendMessage":["c","m","u",1,"t",null,null,null]})",
       "error: invalid type: null, expected a sequence"},
      {via<ChatAction>, R"({"SendMessage":["c","m","u",1,"t"]})",
       "error: invalid length 5, expected struct variant ChatAction::SendMessage with 9 elements"},
      {via<ChatAction>, R"({"SendMessage":["c","m","u",1,"t",null,"Image"]})",
       "error: invalid type: unit variant, expected struct variant"},
      {via<ChatAction>, R"({"SetAgentWork":["c","m",[{"state":"taken"},5]]})",
       R"({"SetAgentWork":{"channel":"c","msg":"m","work":)" + kTakenWork + R"(,"say":null}})"},
      {via<ChatAction>, R"({"SetAgentWork":["c","m",[{"state":"taken"},5],"hi"]})",
       R"({"SetAgentWork":{"channel":"c","msg":"m","work":)" + kTakenWork + R"(,"say":"hi"}})"},
      {via<ChatAction>, R"({"SetAgentWork":["c","m",[{"state":"taken"},5],null]})",
       R"({"SetAgentWork":{"channel":"c","msg":"m","work":)" + kTakenWork + R"(,"say":null}})"},
      {via<ChatAction>, R"({"SetAgentWork":["c","m"]})",
       "error: invalid length 2, expected struct variant ChatAction::SetAgentWork with 4 elements"},
      {via<ChatAction>, R"({"DeleteChannel":[]})",
       "error: invalid length 0, expected struct variant ChatAction::DeleteChannel with 1 element"},
      {via<ChatAction>, R"({"MarkRead":{"channel":"c","user":"u","count":1.5}})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {via<ChatAction>, R"({"MarkRead":{"channel":"c","user":"u","count":9223372036854775808}})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {via<ChatAction>, R"({"MarkRead":{"channel":"c","user":"u","count":1e3}})",
       "error: invalid type: floating point `1000.0`, expected i64"},
      {via<ChatAction>, R"({"MarkRead":{"channel":"c","user":"u","count":-1}})",
       R"({"MarkRead":{"channel":"c","user":"u","count":-1}})"},
      {via<ChatAction>, R"({"PinMessage":{"channel":"c","msg":"m","pinned":1}})",
       "error: invalid type: integer `1`, expected a boolean"},
      {via<ChatAction>, R"({"CreateChannel":["w","g","c","n",{"Voice":null}]})",
       R"({"CreateChannel":{"workspace":"w","category":"g","id":"c","name":"n","kind":"Voice"}})"},
      {via<ChatAction>, R"({"CreateChannel":["w","g","c","n","voice"]})",
       "error: unknown variant `voice`, expected `Text` or `Voice`"},
      {via<ChatAction>, "", "error: EOF while parsing a value"},
      {via<ChatAction>, R"({"MarkRead":{"channel":"c","user":"u","count":3})",
       "error: EOF while parsing an object"},
      // ChatOperation
      {via<ChatOperation>, R"({"RevealMessage":{"workspace":"w","channel":"c","message":"m"}})",
       R"({"RevealMessage":{"workspace":"w","channel":"c","message":"m","parent":null}})"},
      {via<ChatOperation>, R"({"RevealMessage":["w","c","m",null]})",
       R"({"RevealMessage":{"workspace":"w","channel":"c","message":"m","parent":null}})"},
      {via<ChatOperation>, R"({"RevealMessage":["w","c","m"]})",
       "error: invalid length 3, expected struct variant ChatOperation::RevealMessage with 4 "
       "elements"},
      {via<ChatOperation>, R"(["OpenPerson",["u"]])", "error: expected value"},
      {via<ChatOperation>, R"({"OpenWorkspace":[]})",
       "error: invalid length 0, expected struct variant ChatOperation::OpenWorkspace with 1 "
       "element"},
      {via<ChatOperation>, R"("OpenPerson")",
       "error: invalid type: unit variant, expected struct variant"},
      {via<ChatOperation>, R"({"OpenPeople":{"user":"u"}})",
       "error: unknown variant `OpenPeople`, expected one of " + kAllOperations},
      {via<ChatOperation>, R"({"OpenPerson":{"user":"u","extra":true}})",
       R"({"OpenPerson":{"user":"u"}})"},
      {via<ChatOperation>, R"({"OpenPerson":{"user":"u","user":"v"}})",
       "error: duplicate field `user`"},
      {via<ChatOperation>, R"({"ImportAttachment":{"channel":"c"}})",
       "error: missing field `path`"},
      {via<ChatOperation>, R"({"ImportAttachment":{"channel":"c","path":""}})",
       R"({"ImportAttachment":{"channel":"c","path":""}})"},
      {via<ChatOperation>, R"({"OpenChannel":{"workspace":"w","channel":7}})",
       "error: invalid type: integer `7`, expected a string"},
      {via<ChatOperation>, R"({"OpenPerson":["u"],"x":1})", "error: expected value"},
      // records
      {via<Mention>, R"(["u_me",0,5,false])",
       R"({"user":"u_me","start":0,"len":5,"is_agent":false})"},
      {via<Mention>, R"({"is_agent":true,"len":2,"start":7,"user":"u_x","extra":[1,2]})",
       R"({"user":"u_x","start":7,"len":2,"is_agent":true})"},
      {via<Mention>, R"(["u_me",0,5])",
       "error: invalid length 3, expected struct Mention with 4 elements"},
      {via<Mention>, R"(["u_me",0,5,false,1])", "error: trailing characters"},
      {via<Mention>, R"({"user":"a","user":"b","start":0,"len":1,"is_agent":false})",
       "error: duplicate field `user`"},
      {via<Mention>, R"({"user":"a"})", "error: missing field `start`"},
      {via<Mention>, R"({"user":"a","start":-1,"len":1,"is_agent":false})",
       "error: invalid value: integer `-1`, expected u64"},
      {via<Mention>, R"("u")", R"(error: invalid type: string "u", expected struct Mention)"},
      {via<ResourceRef>, R"({"kind":"k","id":"i","label":"l"})",
       R"({"kind":"k","id":"i","label":"l","span":null})"},
      {via<ResourceRef>, R"({"kind":"k","id":"i","label":"l","span":null})",
       R"({"kind":"k","id":"i","label":"l","span":null})"},
      {via<ResourceRef>, R"(["k","i","l"])",
       "error: invalid length 3, expected struct ResourceRef with 4 elements"},
      {via<ResourceRef>, R"(["k","i","l",null])",
       R"({"kind":"k","id":"i","label":"l","span":null})"},
      {via<ResourceRef>, R"(["k","i","l",[1,2,"Bytes"]])",
       R"({"kind":"k","id":"i","label":"l","span":{"start":1,"end":2,"unit":"Bytes"}})"},
      {via<Span>, R"({"start":0,"end":4})", "error: missing field `unit`"},
      {via<Span>, R"([0])", "error: invalid length 1, expected struct Span with 3 elements"},
      {via<SpanUnit>, R"("chars")", "error: unknown variant `chars`, expected `Chars` or `Bytes`"},
      {via<ChannelKind>, R"("Voice")", R"("Voice")"},
      {via<ChannelKind>, R"({"Voice":null})", R"("Voice")"},
      {via<ChannelKind>, R"( { "Text" : null } )", R"("Text")"},
      {via<ChannelKind>, R"("voice")",
       "error: unknown variant `voice`, expected `Text` or `Voice`"},
      {via<ChannelKind>, R"({"Voice":1})", "error: invalid type: integer `1`, expected unit"},
      {via<ChannelKind>, R"({"Voice":null,"x":1})", "error: expected value"},
      {via<ChannelKind>, R"(1)", "error: expected value"},
      {via<Attachment>, R"("Image")", "error: invalid type: unit variant, expected struct variant"},
      {via<Attachment>, R"({"Gif":{}})",
       "error: unknown variant `Gif`, expected one of `Image`, `Video`, `File`"},
      {via<Attachment>, R"({"Image":{"name":"a","blob":"b","w":4294967296,"h":1}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {via<Attachment>, R"({"File":["a","b"]})",
       "error: invalid length 2, expected struct variant Attachment::File with 3 elements"},
      {via<Attachment>, R"({"Video":"x"})",
       R"(error: invalid type: string "x", expected struct variant Attachment::Video)"},
      // agent work
      {via<AgentWorkState>, R"({"did":"x","state":"done"})", R"({"state":"done","did":"x"})"},
      {via<AgentWorkState>, R"({"state":"taken","app":"x"})", R"({"state":"taken"})"},
      {via<AgentWorkState>, R"(["doing","a","b"])", R"({"state":"doing","did":"a","about":"b"})"},
      {via<AgentWorkState>, R"(["taken"])", R"({"state":"taken"})"},
      {via<AgentWorkState>, R"(["taken",1])",
       "error: invalid length 1, expected 0 elements in sequence"},
      {via<AgentWorkState>, R"(["waiting","a","b"])",
       "error: invalid length 2, expected 1 element in sequence"},
      {via<AgentWorkState>, R"(["doing","a"])",
       "error: invalid length 1, expected struct variant AgentWorkState::Doing with 2 elements"},
      {via<AgentWorkState>, R"([])", "error: missing field `state`"},
      {via<AgentWorkState>, R"({"app":"x"})", "error: missing field `state`"},
      {via<AgentWorkState>, R"({"state":"Taken"})",
       "error: unknown variant `Taken`, expected one of `taken`, `waiting`, `doing`, `done`, "
       "`refused`"},
      {via<AgentWorkState>, R"({"state":1})",
       "error: invalid type: integer `1`, expected variant identifier"},
      {via<AgentWorkState>, R"("taken")",
       R"(error: invalid type: string "taken", expected internally tagged enum AgentWorkState)"},
      {via<AgentWorkState>, R"({"state":"waiting"})", "error: missing field `app`"},
      {via<AgentWorkState>, R"({"state":"waiting","app":5})",
       "error: invalid type: integer `5`, expected a string"},
      {via<AgentWorkState>, R"({"state":"done","did":"x","state":"done"})",
       "error: duplicate field `state`"},
      {via<AgentWorkState>, R"({"state":"done","did":"x","did":"y"})",
       "error: duplicate field `did`"},
      {via<AgentStepOutcome>, R"({"resource":"r","outcome":"refused"})",
       "error: missing field `why`"},
      {via<AgentStepOutcome>, R"(true)",
       "error: invalid type: boolean `true`, expected internally tagged enum AgentStepOutcome"},
      {via<AgentStepOutcome>, R"({"outcome":"No_change"})",
       "error: unknown variant `No_change`, expected one of `asked`, `applied`, `no_change`, "
       "`refused`"},
      {via<AgentStep>, R"({"resource":"r","label":"l","outcome":{"outcome":"asked"}})",
       R"({"resource":"r","label":"l","outcome":{"outcome":"asked"}})"},
      {via<AgentStep>, R"({"resource":"r","label":"l","outcome":{"outcome":"refused"}})",
       "error: missing field `why`"},
      {via<AgentStep>, R"([])",
       "error: invalid length 2, expected struct AgentStep with 5 elements"},
      {via<AgentStep>, R"(["s",3,"r","l",["applied"]])",
       R"({"id":"s","sequence":3,"resource":"r","label":"l","outcome":{"outcome":"applied"}})"},
      {via<AgentWork>, R"([{"state":"taken"},5])", kTakenWork},
      {via<AgentWork>, R"([{"state":"taken"}])",
       "error: invalid length 1, expected struct AgentWork with 4 elements"},
      {via<AgentWork>, R"({"state":{"state":"taken"},"since":5,"reasoning":null})", kTakenWork},
      {via<AgentWork>, R"({"state":{"state":"taken"},"since":5,"trace":[]})", kTakenWork},
      {via<AgentWork>, R"({"state":{"state":"taken"},"since":5,"trace":null})",
       "error: invalid type: null, expected a sequence"},
      {via<AgentReasoning>, R"({"route":"floor"})", R"({"route":"floor","why":""})"},
      {via<AgentReasoning>, R"({"route":{"model":null},"why":"w"})",
       R"({"route":"model","why":"w"})"},
      {via<AgentReasoning>, R"(["floor"])", R"({"route":"floor","why":""})"},
      {via<AgentReasoning>, R"({"route":"Model"})",
       "error: unknown variant `Model`, expected `model` or `floor`"},
      {via<AgentRoute>, R"("floor")", R"("floor")"},
      {via<StoredAgentTransition>,
       R"({"since":1700000000,"state":{"state":"doing","did":"d","about":"a"}})",
       R"({"state":{"state":"doing","did":"d","about":"a"},"since":1700000000})"},
      {via<StoredAgentTransition>, R"([{"state":"refused"}])",
       "error: invalid length 1, expected struct StoredAgentTransition with 2 elements"},
      // call continuation
      {via<ChatCallContinuation>, kContinuation, kContinuation},
      {via<ChatCallContinuation>, R"(["w","c",[true,false,false,false],[false,false,false,false]])",
       kContinuation},
      {via<ChatCallContinuation>,
       kContinuation.substr(0, kContinuation.size() - 1) + R"(,"version":1})",
       "error: unknown field `version`, expected one of `workspace_id`, `channel_id`, `media`, "
       "`controls`"},
      {via<ChatCallContinuation>,
       R"({"workspace_id":"w","channel_id":"c","media":{"microphone":true,"speaker":true}})",
       "error: unknown field `speaker`, expected one of `microphone`, `camera`, `screen_share`, "
       "`share_audio`"},
      {via<ChatCallContinuation>,
       R"({"workspace_id":"w","channel_id":"c","media":[true,false,false,false],)"
       R"("controls":{"microphone_muted":false,"camera_muted":false,"screen_share_paused":false}})",
       "error: missing field `share_audio_muted`"},
      {via<ChatCallContinuation>, R"(["w","c",[1,false,false,false],[false,false,false,false]])",
       "error: invalid type: integer `1`, expected a boolean"},
      {via<ChatCallContinuation>, R"(["w","c",[true,false,false,false]])",
       "error: invalid length 3, expected struct ChatCallContinuation with 4 elements"},
      {via<ChatCallContinuation>, R"(["w","c",[true,false,false],[false,false,false,false]])",
       "error: invalid length 3, expected struct RealtimeMediaFacets with 4 elements"},
      {via<ChatCallContinuation>, R"(null)",
       "error: invalid type: null, expected struct ChatCallContinuation"},
  };
  // The input is streamed after a failure so the failing row can be identified among the many
  // similar ones.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.in), c.expect) << c.in;
}

TEST(ModelExamples, ErrorsCarryTheLineAndColumnWhereReadingStopped) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string in, text;
  };
  // Gives "ok" on success or error().text(), which appends " at line L column C" with 1-based
  // positions; e.g. in {"MarkRead":["c","u"]} column 21 is the closing bracket of the short array,
  // where the length check fails, and in {"MarkRead":{"channel":"c","user":"u"}} column 38 is the
  // inner closing brace, where missing fields are detected.
  auto full = [](auto result) { return result ? std::string("ok") : result.error().text(); };
  const std::pair<std::string, std::string> actions[] = {
      {R"({"MarkRead":["c","u"]})",
       "invalid length 2, expected struct variant ChatAction::MarkRead with 3 elements at line 1 "
       "column 21"},
      {R"({"MarkRead":["c","u",3,4]})", "trailing characters at line 1 column 24"},
      {R"({"MarkRead":{"channel":"c","user":"u"}})", "missing field `count` at line 1 column 38"},
      {"{\"JoinCall\":{\"channel\":\"c\",\n  \"channel\":\"d\",\"user\":\"u\"}}",
       "duplicate field `channel` at line 2 column 11"},
      {R"({"Frobnicate":{}})",
       "unknown variant `Frobnicate`, expected one of " + kAllActions + " at line 1 column 13"},
      {R"({"MarkRead":null})",
       "invalid type: null, expected struct variant ChatAction::MarkRead at line 1 column 16"},
      {R"({"MarkRead":{"channel":"c","user":"u","count":3},"x":1})",
       "expected value at line 1 column 48"},
      {R"("MarkRead")", "invalid type: unit variant, expected struct variant"},
      {R"({"MarkRead":{"channel":"c","user":"u","count":1.5}})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 49"},
      {R"({"SendMessage":["c","m","u",1,"t",null,"Image"]})",
       "invalid type: unit variant, expected struct variant at line 1 column 47"},
      {"[]", "expected value at line 1 column 1"},
  };
  // Reads through ChatAction::read_json_bytes directly rather than via(), because via() keeps only
  // the message without the position.
  for (const auto& [in, text] : actions)
    EXPECT_EQ(full(ChatAction::read_json_bytes(in)), text) << in;
  // Read on its own, this AgentWorkState error carries no position; the next check shows the same
  // error nested in AgentWork placed at column 28, which is the closing brace of the inner state
  // object, so the tagged value is checked only once that object has been read in full.
  EXPECT_EQ(full(AgentWorkState::read_json_bytes(R"({"state":"waiting"})")), "missing field `app`");
  EXPECT_EQ(full(AgentWork::read_json_bytes(R"({"state":{"state":"waiting"},"since":1})")),
            "missing field `app` at line 1 column 28");
}

// The reader refuses input nested beyond a fixed depth, and it counts that depth even inside
// values that no field will ever use.
TEST(ModelExamples, NestingIsLimitedBeforeAnyFieldIsLookedAt) {
  // 127 levels pass the reader (then the field's type is checked); 128 fail at the innermost
  // bracket.
  auto nested = [](int depth) {
    // depth - 2 brackets because the outer object and the JoinCall object already make two levels;
    // nested(128) puts 126 brackets after a 42-character prefix, so they fill columns 43 to 168,
    // and the error's column 168 is the last of them, the 128th level.
    std::string inner = std::string(static_cast<std::size_t>(depth - 2), '[') +
                        std::string(static_cast<std::size_t>(depth - 2), ']');
    // The brackets sit under the unknown key "x", which JoinCall otherwise drops, so only the
    // depth decides between success and failure.
    return R"({"JoinCall":{"channel":"c","user":"u","x":)" + inner + "}}";
  };
  // 127 levels are read, and the unknown "x" is discarded.
  EXPECT_TRUE(ChatAction::read_json_bytes(nested(127)).has_value());
  auto deep = ChatAction::read_json_bytes(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 168");
  // The buffered members of a tagged value count too.
  auto tagged = [](int depth) {
    // depth - 1 brackets because the AgentWorkState object itself is the first level, so
    // tagged(128) also reaches 128 levels even though "x" is not a field of the taken state.
    return R"({"state":"taken","x":)" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
  };
  EXPECT_TRUE(AgentWorkState::read_json_bytes(tagged(127)).has_value());
  // Only the message is compared here; the position of this failure is not checked.
  EXPECT_EQ(AgentWorkState::read_json_bytes(tagged(128)).error().message,
            "recursion limit exceeded");
}

// The debug text shows each field by name, with absent optionals as None, present ones as
// Some(...), unit alternatives by bare name and strings quoted with \" and \n escapes; passing
// true selects the multi-line form with four-space indents and a trailing comma after every field.
TEST(ModelExamples, DebugTextsShowEveryFieldInOrder) {
  // A fully populated AgentWork, reused below inside SetAgentWork to show that nested values print
  // in full within the outer text.
  AgentWork work{AgentWorkState(work_state::Doing{"d", "a"}),
                 7,
                 AgentReasoning{AgentRoute::Model, "w"},
                 {AgentStep{"", 0, "r", "l", AgentStepOutcome(step_outcome::Asked{})}}};
  // Pairs of actual debug text and the expected literal.
  struct Case {
    std::string text, expect;
  } cases[] = {
      {debug_string(mark_read_action("c_general", "u_me", 3)),
       R"(MarkRead { channel: "c_general", user: "u_me", count: 3 })"},
      {debug_string(send_message_action("c_general", "m_hello", "u_me", 1700000000, "hi @Lena",
                                        std::nullopt, std::nullopt,
                                        {Mention{"u_lena", 3, 5, false}}, std::nullopt)),
       R"(SendMessage { channel: "c_general", id: "m_hello", author: "u_me", ts: 1700000000, )"
       R"(text: "hi @Lena", parent: None, attachment: None, mentions: [Mention { user: "u_lena", )"
       R"(start: 3, len: 5, is_agent: false }], reference: None })"},
      {debug_string(Mention{"u_me", 0, 5, false}),
       R"(Mention { user: "u_me", start: 0, len: 5, is_agent: false })"},
      {debug_string(Attachment(attachment::Image{"a.png", "...", 640, 480})),
       R"(Image { name: "a.png", blob: "...", w: 640, h: 480 })"},
      {debug_string(ChannelKind(ChannelKind::Voice)), "Voice"},
      {debug_string(SpanUnit(SpanUnit::Chars)), "Chars"},
      {debug_string(ResourceRef{"k", "i", "a \"q\"\n", Span{1, 2, SpanUnit::Bytes}}),
       R"(ResourceRef { kind: "k", id: "i", label: "a \"q\"\n", span: Some(Span { start: 1, )"
       R"(end: 2, unit: Bytes }) })"},
      {debug_string(AgentWork{AgentWorkState(work_state::Taken{}), 5, std::nullopt, {}}),
       "AgentWork { state: Taken, since: 5, reasoning: None, trace: [] }"},
      {debug_string(work),
       R"(AgentWork { state: Doing { did: "d", about: "a" }, since: 7, reasoning: )"
       R"(Some(AgentReasoning { route: Model, why: "w" }), trace: [AgentStep { id: "", )"
       R"(sequence: 0, resource: "r", label: "l", outcome: Asked }] })"},
      {debug_string(AgentStepOutcome(step_outcome::Refused{"no"})), R"(Refused { why: "no" })"},
      {debug_string(AgentStepOutcome(step_outcome::NoChange{})), "NoChange"},
      {debug_string(AgentRoute(AgentRoute::Floor)), "Floor"},
      {debug_string(ChatAction(action::SetAgentWork{"c", "m", work, "hi"})),
       R"(SetAgentWork { channel: "c", msg: "m", work: AgentWork { state: Doing { did: "d", )"
       R"(about: "a" }, since: 7, reasoning: Some(AgentReasoning { route: Model, why: "w" }), )"
       R"(trace: [AgentStep { id: "", sequence: 0, resource: "r", label: "l", outcome: Asked }] }, )"
       R"(say: Some("hi") })"},
      {debug_string(mark_read_action("c_general", "u_me", 3), true),
       "MarkRead {\n    channel: \"c_general\",\n    user: \"u_me\",\n    count: 3,\n}"},
      {debug_string(send_message_action("c", "m", "u", 1, "t", "p",
                                        Attachment(attachment::File{"f", "b", 2}),
                                        {Mention{"x", 0, 1, true}}, std::nullopt),
                    true),
       "SendMessage {\n"
       "    channel: \"c\",\n"
       "    id: \"m\",\n"
       "    author: \"u\",\n"
       "    ts: 1,\n"
       "    text: \"t\",\n"
       "    parent: Some(\n"
       "        \"p\",\n"
       "    ),\n"
       "    attachment: Some(\n"
       "        File {\n"
       "            name: \"f\",\n"
       "            blob: \"b\",\n"
       "            size: 2,\n"
       "        },\n"
       "    ),\n"
       "    mentions: [\n"
       "        Mention {\n"
       "            user: \"x\",\n"
       "            start: 0,\n"
       "            len: 1,\n"
       "            is_agent: true,\n"
       "        },\n"
       "    ],\n"
       "    reference: None,\n"
       "}"},
      {debug_string(AgentWork{AgentWorkState(work_state::Taken{}), 5, std::nullopt, {}}, true),
       "AgentWork {\n    state: Taken,\n    since: 5,\n    reasoning: None,\n    trace: [],\n}"},
  };
  // Every row is checked even after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expect);
}

// How many members an aggregate has: the most initialisers it takes. It
// counts what the struct declares, whatever the field tables list.
struct AnyField {
  // Converts to any type, so an AnyField can stand in for any field; it is only named inside the
  // requires-expression below, which is never evaluated, so it has no definition.
  template <class T>
  operator T() const;
};
// Adds one more AnyField each step while brace-initialising T still compiles; e.g. for a
// three-field struct T{AnyField{}, AnyField{}, AnyField{}} compiles, the four-argument form does
// not, and 3 is returned.
template <class T, class... Taken>
constexpr std::size_t member_count() {
  // Checked at compile time; the recursion stops at the first argument count that no longer
  // initialises T.
  if constexpr (requires { T{Taken{}..., AnyField{}}; }) {
    return member_count<T, Taken..., AnyField>();
  } else {
    // Taken holds one AnyField per argument accepted so far, so its size is the count.
    return sizeof...(Taken);
  }
}

// The field names of the alternate debug form: the lines at the first
// indent, "    name: value,".
std::vector<std::string> debug_field_names(std::string_view text) {
  // Names are collected in the order the lines appear, which is the field order of the printed
  // value.
  std::vector<std::string> names;
  std::size_t at = 0;
  // Walks the text one line at a time; at is the start of the current line.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line has no newline after it, so it runs to the end of the text.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // A field line starts with exactly four spaces and then a letter or underscore; deeper lines
    // have a space at index 4 and closing lines such as "    )," or "    ]," have punctuation
    // there, so e.g. "    parent: Some(" yields "parent" while the "        \"p\"," beneath it is
    // skipped.
    const bool named = line.size() > 4 && line.substr(0, 4) == "    " &&
                       (std::isalpha(static_cast<unsigned char>(line[4])) || line[4] == '_');
    if (named) {
      // Takes everything between the indent and the first colon.
      names.emplace_back(line.substr(4, line.find(':') - 4));
    }
    // Steps past the newline; after the last line at becomes size + 1 and the loop ends.
    at = end + 1;
  }
  return names;
}

// The keys of the object inside {"Variant":{...}}.
std::vector<std::string> inner_json_keys(std::string_view json) {
  // Works on the compact written form, so a key is a quoted string followed immediately by a
  // colon.
  std::vector<std::string> keys;
  // Counts open brackets and braces seen so far; in {"MarkRead":{"channel":...}} the variant name
  // is read at depth 1 and "channel" at depth 2.
  int depth = 0;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c != '"') continue;
    std::string text;
    // Copies the string's characters up to its closing quote, skipping a backslash so that an
    // escaped quote does not end the string; i is left on the closing quote.
    for (++i; i < json.size() && json[i] != '"'; ++i) {
      // The character after the backslash is stored as it stands, so \n is kept as n.
      if (json[i] == '\\') ++i;
      text += json[i];
    }
    // Only depth-2 keys are kept, so keys of nested values such as a mention or an attachment are
    // excluded.
    if (depth == 2 && i + 1 < json.size() && json[i + 1] == ':') keys.push_back(text);
  }
  return keys;
}

// Runs one block per ChatAction alternative by expanding an index sequence over the variant and
// folding a comma over immediately invoked lambdas, so a new alternative is checked without
// editing this test.
TEST(ModelExamples, EveryVariantPrintsItsNameAndAllFields) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using T = std::variant_alternative_t<I, ChatAction::Variant>;
          // Each alternative is default-constructed in place, so every alternative must be
          // default-constructible for this test to compile.
          ChatAction a;
          a.value.template emplace<I>();
          // The name read here is the prefix both written forms must start with.
          const std::string name(a.variant_name());
          const std::string text = debug_string(a);
          // rfind with start 0 returning 0 means the text begins with "Name { ".
          EXPECT_EQ(text.rfind(name + " { ", 0), 0u) << text;
          std::string json;
          a.write_json(json);
          // Even with all fields defaulted, the written form must begin {"Name":{, i.e. no action
          // is written as a bare string.
          EXPECT_EQ(json.rfind("{\"" + name + "\":{", 0), 0u) << json;
          // Every member the struct declares is printed, under the same
          // names in both forms.
          const auto fields = debug_field_names(debug_string(a, true));
          // The struct's member count is compared to the printed lines, so a field left out of the
          // debug printer fails here.
          EXPECT_EQ(fields.size(), member_count<T>()) << name << "\n" << debug_string(a, true);
          // The JSON keys must match the debug names one for one and in the same order, so both
          // printers agree on each field's name and position.
          EXPECT_EQ(inner_json_keys(json), fields) << json;
        }(),
        ...);
  }
  (std::make_index_sequence<ChatAction::kVariantCount>());
}
