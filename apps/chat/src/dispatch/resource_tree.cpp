/*
 * Builds the toolkit-facing resource tree of the chat document and resolves single resources by
 * uri. Both work from a ResourceSnapshot of the view state plus fresh reads of the document. Each
 * *_resource function makes one node: a kind, a uri (mostly kind, colon and record id), a title,
 * and action specs that carry either an encoded ChatAction or an encoded ChatOperation; some nodes
 * add children. build_resource_tree walks the workspaces within a fixed resource budget and then
 * lists people, while resolve_resource parses the uri prefix and rebuilds just that node. Both
 * pass what they return through mark_delete_destructive.
 */
#include "dispatch/resource_tree.hpp"

#include <algorithm>
#include <chrono>

#include "base/utf8.hpp"
#include "dispatch/dispatch.hpp"
#include "doc/identity.hpp"
#include "doc/readers.hpp"
#include "model/ids.hpp"

namespace chat {

namespace {

using zarn_actions::ActionSpec;
using zarn_actions::EncodedAction;
using zarn_actions::Resource;

// Charged one per workspace, channel and category node in build_resource_tree; call children of
// voice channels, the People root and its persons are not charged.
constexpr std::size_t kTreeBudget = 72;
// Workspaces past this count are dropped even when budget remains.
constexpr std::size_t kMaxWorkspaces = 8;
// People are capped on their own, outside the budget, so a full tree can hold more than 72 nodes.
constexpr std::size_t kMaxPeople = 23;
// Counted in characters, not bytes, by first_chars.
constexpr std::size_t kTitlePreviewChars = 72;

// Unix seconds; 0 when the clock reads a time before 1970.
std::int64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::string trimmed(std::string_view s) {
  return std::string(zarn::utf8::trim_white_space(s));
}

// Every reveal action (message, reaction and attachment nodes) builds its operation here from the
// channel's workspace and id and the message's id and parent.
ChatOperation reveal(const Channel& channel, const Message& message) {
  return operation::RevealMessage{channel.workspace, channel.id, message.id, message.parent};
}

// Linear search; the first person with the id wins, null when none has it.
const Person* find_person_in(const std::vector<Person>& people, std::string_view id) {
  for (const auto& p : people) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

}  // namespace

// Counts lead bytes, skipping continuation bytes (10xxxxxx), and cuts just before the lead byte
// that would begin character n+1, so a multi-byte character is never split.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) {
      // Example: "héllo" with n 2 counts h and é, reaches 'l' at byte 3 with count 2 and returns
      // "hé" (3 bytes); n 0 returns an empty string for any input.
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  // A string of n or fewer characters comes back whole.
  return std::string(s);
}

EncodedAction encode_chat_operation(const ChatOperation& op) {
  std::string json;
  // The operation's JSON becomes the payload text under kChatOperationKind, the kind
  // parse_chat_operation expects.
  op.write_json(json);
  return EncodedAction::from_text(std::string(kChatOperationKind), json);
}

ActionSpec chat_action_spec(std::string id, std::string label, const ChatAction& action) {
  // Only these three delete actions are flagged here; mark_delete_destructive later also flags any
  // spec with id "delete" in a finished tree or resolved node.
  const bool destructive = action.get_if<ChatAction::DeleteMessage>() != nullptr ||
                           action.get_if<ChatAction::DeleteCategory>() != nullptr ||
                           action.get_if<ChatAction::DeleteChannel>() != nullptr;
  ActionSpec spec(std::move(id), std::move(label), encode_chat_action(action));
  if (destructive) return std::move(spec).destructive();
  return spec;
}

ActionSpec chat_operation_spec(std::string id, std::string label, const ChatOperation& op) {
  // Every operation spec is forced to the View class, the class that plan_chat_operation requires
  // for navigation before it would refuse with kNavigationNeedsView.
  return ActionSpec(std::move(id), std::move(label),
                    zarn_actions::enforce_operation_type(encode_chat_operation(op),
                                                         zarn_actions::EffectClass::view));
}

ActionSpec text_param_action_spec(std::string id, std::string label, std::string param_label,
                                  std::string placeholder,
                                  std::function<EncodedAction(const std::string& value)> handler) {
  zarn_actions::TextParam param;
  // The key must match the "value" looked up in the handler below; an absent text reaches the
  // handler as an empty string, so each handler supplies its own fallback.
  param.key = "value";
  param.label = std::move(param_label);
  param.placeholder = std::move(placeholder);
  return ActionSpec(std::move(id), std::move(label), {std::move(param)},
                    [handler = std::move(handler)](const zarn_actions::ActionArgs& args) {
                      return handler(args.text("value").value_or(std::string()));
                    });
}

std::string channel_title(const Channel& channel) {
  // An empty name is replaced, but a name of only blanks is kept as is, since nothing is trimmed
  // here.
  const std::string name = channel.name.empty() ? std::string("channel") : channel.name;
  if (channel.kind == ChannelKind::Voice) return std::string(kVoiceChannelMark) + " " + name;
  return "# " + name;
}

// Example: author id "u1" found as a person named Ana with text "  hi  " gives "Ana: hi"; an
// author not in people shows the raw id.
std::string message_title(const Message& message, const std::vector<Person>& people) {
  const Person* author = find_person_in(people, message.author);
  std::string preview = trimmed(message.text);
  // Text that is only white space counts as empty and falls back to the attachment's name, or
  // "Attachment" when there is none.
  if (preview.empty()) {
    preview = message.attachment ? message.attachment->name() : std::string("Attachment");
  }
  return (author ? author->name : message.author) + ": " + first_chars(preview, kTitlePreviewChars);
}

Resource people_resource() {
  return Resource("chat.people", "chat.people", "People");
}

Resource person_resource(const Person& person) {
  return Resource("chat.person", "chat.person:" + person.id, person.name)
      .with_action(chat_operation_spec("open", "Open person", operation::OpenPerson{person.id}));
}

Resource workspace_resource(const Workspace& ws) {
  // Trimmed only for the title; a name that trims to nothing shows as "Workspace".
  const std::string name = trimmed(ws.name);
  // Copied so the handlers below, which run whenever the toolkit invokes the action, do not refer
  // to ws.
  const std::string id = ws.id;
  return Resource("chat.workspace", "chat.workspace:" + ws.id,
                  name.empty() ? std::string("Workspace") : name)
      .with_action(chat_operation_spec("open", "Open workspace", operation::OpenWorkspace{ws.id}))
      .with_action(
          text_param_action_spec("new-channel", "New channel", "Name", "channel name\xE2\x80\xA6",
                                 [id](const std::string& value) {
                                   // A blank name falls back to "new-channel"; the channel id is
                                   // drawn each time the action runs, not when the node is built.
                                   std::string n = trimmed(value);
                                   if (n.empty()) n = "new-channel";
                                   return encode_chat_action(create_channel_action(
                                       id, "", new_channel_id(), std::move(n), ChannelKind::Text));
                                 }))
      .with_action(text_param_action_spec(
          "new-category", "New category", "Name", "category name\xE2\x80\xA6",
          [id](const std::string& value) {
            // A blank name falls back to "New Category", with a fresh category id per run.
            std::string n = trimmed(value);
            if (n.empty()) n = "New Category";
            return encode_chat_action(create_category_action(id, new_category_id(), std::move(n)));
          }));
}

Resource category_resource(const Category& category) {
  const std::string id = category.id;
  Resource r = Resource("chat.category", "chat.category:" + category.id, category.name)
                   .with_action(chat_operation_spec(
                       "open", "Open category", operation::OpenCategory{category.workspace, id}))
                   .with_action(text_param_action_spec(
                       "rename", "Rename category", "Name", "category name\xE2\x80\xA6",
                       [id](const std::string& value) {
                         return encode_chat_action(rename_category_action(id, trimmed(value)));
                       }));
  // Offers the opposite of the stored state: a collapsed category gets only "expand", an expanded
  // one only "collapse".
  if (category.collapsed) {
    r = std::move(r).with_action(
        chat_action_spec("expand", "Expand category", collapse_category_action(id, false)));
  } else {
    r = std::move(r).with_action(
        chat_action_spec("collapse", "Collapse category", collapse_category_action(id, true)));
  }
  return std::move(r).with_action(
      chat_action_spec("delete", "Delete category", delete_category_action(id)));
}

Resource channel_resource(const ResourceSnapshot& snap, const WorkspaceDoc& doc,
                          const Channel& channel) {
  // Channel id, user and people are captured by value in the handlers so they stay valid after
  // snap is gone; people is copied once per channel node.
  const std::string ch = channel.id;
  const std::string user = snap.local_user;
  const std::vector<KnownPerson> people = snap.people;
  Resource r = Resource("chat.channel", "chat.channel:" + ch, channel_title(channel))
                   .with_action(chat_operation_spec("open", "Open conversation",
                                                    operation::OpenChannel{channel.workspace, ch}))
                   .with_action(text_param_action_spec(
                       "post", "Post message", "Message", "type a message\xE2\x80\xA6",
                       [ch, user, people](const std::string& value) {
                         // The message text is sent untrimmed, with mentions detected against
                         // snap.people; message id and timestamp are taken when the action runs.
                         return encode_chat_action(send_message_action(
                             ch, new_message_id(), user, now_seconds(), value, std::nullopt,
                             std::nullopt, detect_mentions(value, people), std::nullopt));
                       }))
                   .with_action(text_param_action_spec(
                       "attach", "Attach file", "File path", "/var/workspace/report.pdf",
                       [ch](const std::string& value) {
                         // Import is an operation rather than a chat action and is forced to the
                         // Effect class, which plan_chat_operation demands for imports
                         // (kImportNeedsEffect); the path is trimmed, so a blank one arrives
                         // empty.
                         return zarn_actions::enforce_operation_type(
                             encode_chat_operation(operation::ImportAttachment{ch, trimmed(value)}),
                             zarn_actions::EffectClass::effect);
                       }))
                   .with_action(text_param_action_spec(
                       "rename", "Rename channel", "Name", "channel name\xE2\x80\xA6",
                       [ch](const std::string& value) {
                         return encode_chat_action(rename_channel_action(ch, trimmed(value)));
                       }));
  // Only the opposite of the current archive state is offered.
  if (channel.archived) {
    r = std::move(r).with_action(
        chat_action_spec("unarchive", "Unarchive channel", archive_channel_action(ch, false)));
  } else {
    r = std::move(r).with_action(
        chat_action_spec("archive", "Archive channel", archive_channel_action(ch, true)));
  }
  // Counted now, so mark-read carries the number of root messages at build time, not at the time
  // it is run.
  const auto roots = static_cast<std::int64_t>(root_message_count(doc, ch));
  r = std::move(r)
          .with_action(
              chat_action_spec("mark-read", "Mark as read", mark_read_action(ch, user, roots)))
          .with_action(chat_action_spec("delete", "Delete channel", delete_channel_action(ch)));
  // Only voice channels get a call child, and it is not charged to the tree budget.
  if (channel.kind == ChannelKind::Voice) {
    r = std::move(r).with_child(call_resource(snap, doc, channel));
  }
  return r;
}

Resource call_resource(const ResourceSnapshot& snap, const WorkspaceDoc& doc,
                       const Channel& channel) {
  const std::string& ch = channel.id;
  const std::string& user = snap.local_user;
  Resource r = Resource("chat.call", "chat.call:" + ch, "Call: " + channel_title(channel))
                   .with_action(chat_operation_spec("open", "Open call conversation",
                                                    operation::OpenChannel{channel.workspace, ch}));
  // Looks for the local user among the call's participants; the first match is kept.
  std::optional<CallParticipant> me;
  for (auto& p : read_call_participants(doc, ch)) {
    if (p.user == user) {
      me = std::move(p);
      break;
    }
  }
  // Not in the call: joining is the only call action offered.
  if (!me) {
    return std::move(r).with_action(
        chat_action_spec("join", "Join call", join_call_action(ch, user)));
  }
  // Each toggle flips one flag and resends the other two unchanged; e.g. muted true, deafened
  // false, audio_only false gives "unmute" sending false, false, false.
  const bool m = me->muted;
  const bool d = me->deafened;
  const bool a = me->audio_only;
  return std::move(r)
      .with_action(chat_action_spec("leave", "Leave call", leave_call_action(ch, user)))
      .with_action(chat_action_spec(m ? "unmute" : "mute", m ? "Unmute" : "Mute",
                                    call_state_action(ch, user, !m, d, a)))
      .with_action(chat_action_spec(d ? "undeafen" : "deafen", d ? "Undeafen" : "Deafen",
                                    call_state_action(ch, user, m, !d, a)))
      .with_action(chat_action_spec(a ? "enable-camera" : "audio-only",
                                    a ? "Enable camera" : "Audio only",
                                    call_state_action(ch, user, m, d, !a)));
}

Resource message_resource(const ResourceSnapshot& snap, const Channel& channel,
                          const Message& message, const std::vector<Person>& people) {
  const std::string ch = channel.id;
  const std::string msg = message.id;
  const std::string user = snap.local_user;
  Resource r =
      Resource("chat.message", "chat.message:" + msg, message_title(message, people))
          .with_action(chat_operation_spec("open", "Reveal message", reveal(channel, message)));
  // Only the author may rewrite a message, as on the chat screen.
  if (message.author == snap.local_user) {
    r = std::move(r).with_action(text_param_action_spec(
        "edit", "Edit message", "Message", "new text\xE2\x80\xA6",
        [ch, msg](const std::string& value) {
          return encode_chat_action(edit_message_action(ch, msg, value, now_seconds()));
        }));
  }
  // Any message can get a reaction; the emoji is trimmed before sending.
  r = std::move(r).with_action(text_param_action_spec(
      "react", "Add reaction", "Emoji", "\xF0\x9F\x91\x8D",
      [ch, msg, user](const std::string& value) {
        return encode_chat_action(add_reaction_action(ch, msg, trimmed(value), user));
      }));
  // Only the opposite of the current pin state is offered.
  if (message.pinned) {
    r = std::move(r).with_action(
        chat_action_spec("unpin", "Unpin message", pin_message_action(ch, msg, false)));
  } else {
    r = std::move(r).with_action(
        chat_action_spec("pin", "Pin message", pin_message_action(ch, msg, true)));
  }
  r = std::move(r).with_action(
      chat_action_spec("delete", "Delete message", delete_message_action(ch, msg)));
  // Children come in this order: the attachment when present, then one node per reaction group in
  // stored order.
  if (message.attachment) r = std::move(r).with_child(attachment_resource(channel, message));
  for (const auto& group : message.reactions) {
    r = std::move(r).with_child(reaction_resource(snap, channel, message, group));
  }
  return r;
}

Resource reaction_resource(const ResourceSnapshot& snap, const Channel& channel,
                           const Message& message, const ReactionGroup& group) {
  // The uri joins message id and emoji with ':'; resolve_resource splits it back by trying each
  // colon, because the message id may hold ':' itself.
  Resource r = Resource("chat.reaction", "chat.reaction:" + message.id + ":" + group.emoji,
                        group.emoji + " \xC2\xB7 " + std::to_string(group.users.size()))
                   .with_action(chat_operation_spec("open-message", "Reveal message",
                                                    reveal(channel, message)));
  // Whether the local user is among the group's users decides between remove and add.
  const bool mine = std::ranges::find(group.users, snap.local_user) != group.users.end();
  if (mine) {
    return std::move(r).with_action(chat_action_spec(
        "remove", "Remove my reaction",
        remove_reaction_action(channel.id, message.id, group.emoji, snap.local_user)));
  }
  return std::move(r).with_action(
      chat_action_spec("add", "Add my reaction",
                       add_reaction_action(channel.id, message.id, group.emoji, snap.local_user)));
}

Resource attachment_resource(const Channel& channel, const Message& message) {
  // Without an attachment the title is empty; resolve_resource only builds this node for a message
  // that has one.
  const std::string name = message.attachment ? message.attachment->name() : std::string();
  return Resource("chat.attachment", "chat.attachment:" + message.id, name)
      .with_action(
          chat_operation_spec("open-message", "Reveal shared message", reveal(channel, message)));
}

// Recurses into children, so the whole subtree is covered; specs already destructive stay so.
void mark_delete_destructive(Resource& resource) {
  for (auto& spec : resource.actions) {
    if (spec.id() == "delete") spec.set_destructive(true);
  }
  for (auto& child : resource.children) mark_delete_destructive(child);
}

std::optional<std::pair<Channel, Message>> find_message_anywhere(const WorkspaceDoc& doc,
                                                                 std::string_view message_id) {
  // Scans every message of every channel, so each message, reaction or attachment resolve costs a
  // pass over the whole document, a reaction resolve possibly several.
  for (auto& channel : read_channels(doc)) {
    for (auto& message : read_messages(doc, channel.id)) {
      if (message.id == message_id) return std::pair{std::move(channel), std::move(message)};
    }
  }
  return std::nullopt;
}

std::vector<Resource> build_resource_tree(const ResourceSnapshot& snap, const WorkspaceDoc& doc) {
  const auto people = read_people(doc);
  const auto channels = read_channels(doc);
  const auto categories = read_categories(doc);
  auto workspaces = read_workspaces(doc);
  // Moves the current workspace to the front while the others keep their document order; when none
  // matches, the order is unchanged.
  std::ranges::stable_partition(workspaces,
                                [&](const Workspace& w) { return w.id == snap.current_workspace; });

  std::vector<Resource> roots;
  std::size_t budget = kTreeBudget;
  std::size_t taken = 0;
  for (const auto& ws : workspaces) {
    // Checked before charging; a workspace whose budget ran out partway is still kept with the
    // children it got, and the loop stops at the next one.
    if (taken == kMaxWorkspaces || budget == 0) break;
    ++taken;
    Resource r = workspace_resource(ws);
    --budget;
    // Channels are charged before categories, so categories are the first to go when budget runs
    // short. Example: one workspace with 80 channels gets 71 of them (72 minus its own node), no
    // categories, and later workspaces get nothing.
    for (const auto& ch : channels) {
      if (budget == 0) break;
      if (ch.workspace != ws.id) continue;
      r.children.push_back(channel_resource(snap, doc, ch));
      --budget;
    }
    for (const auto& cat : categories) {
      if (budget == 0) break;
      if (cat.workspace != ws.id) continue;
      r.children.push_back(category_resource(cat));
      --budget;
    }
    // Applied per workspace subtree, covering channel, call and category delete specs.
    mark_delete_destructive(r);
    roots.push_back(std::move(r));
  }

  Resource people_root = people_resource();
  // People are listed in document order and cut at 23 whatever budget is left; the People root is
  // added even when empty.
  for (std::size_t i = 0; i < people.size() && i < kMaxPeople; ++i) {
    people_root.children.push_back(person_resource(people[i]));
  }
  roots.push_back(std::move(people_root));
  return roots;
}

std::optional<Resource> resolve_resource(const ResourceSnapshot& snap, const WorkspaceDoc& doc,
                                         std::string_view uri) {
  // Gives the text after the prefix, or none when the uri does not start with it.
  auto id_after = [uri](std::string_view prefix) -> std::optional<std::string_view> {
    if (!uri.starts_with(prefix)) return std::nullopt;
    return uri.substr(prefix.size());
  };
  // Every resolved node gets the same destructive marking as nodes in the tree.
  auto found = [](Resource r) -> std::optional<Resource> {
    mark_delete_destructive(r);
    return r;
  };

  // Resolved alone, the People root has no person children, unlike in build_resource_tree.
  if (uri == "chat.people") return found(people_resource());
  if (auto id = id_after("chat.workspace:")) {
    for (const auto& ws : read_workspaces(doc)) {
      if (ws.id == *id) return found(workspace_resource(ws));
    }
    return std::nullopt;
  }
  if (auto id = id_after("chat.category:")) {
    for (const auto& cat : read_categories(doc)) {
      if (cat.id == *id) return found(category_resource(cat));
    }
    return std::nullopt;
  }
  if (auto id = id_after("chat.channel:")) {
    for (const auto& ch : read_channels(doc)) {
      if (ch.id == *id) return found(channel_resource(snap, doc, ch));
    }
    return std::nullopt;
  }
  if (auto id = id_after("chat.person:")) {
    for (const auto& p : read_people(doc)) {
      if (p.id == *id) return found(person_resource(p));
    }
    return std::nullopt;
  }
  // A call uri only resolves for a voice channel; a text channel with that id gives none.
  if (auto id = id_after("chat.call:")) {
    for (const auto& ch : read_channels(doc)) {
      if (ch.id == *id && ch.kind == ChannelKind::Voice) return found(call_resource(snap, doc, ch));
    }
    return std::nullopt;
  }
  if (auto id = id_after("chat.message:")) {
    auto hit = find_message_anywhere(doc, *id);
    if (!hit) return std::nullopt;
    // People are read fresh here, for the author name in the title.
    return found(message_resource(snap, hit->first, hit->second, read_people(doc)));
  }
  if (auto rest = id_after("chat.reaction:")) {
    // Message ids may hold ':' themselves: try each split.
    for (std::size_t colon = rest->find(':'); colon != std::string_view::npos;
         colon = rest->find(':', colon + 1)) {
      const auto hit = find_message_anywhere(doc, rest->substr(0, colon));
      if (!hit) continue;
      const std::string_view emoji = rest->substr(colon + 1);
      for (const auto& group : hit->second.reactions) {
        if (group.emoji == emoji) {
          return found(reaction_resource(snap, hit->first, hit->second, group));
        }
      }
    }
    return std::nullopt;
  }
  if (auto id = id_after("chat.attachment:")) {
    auto hit = find_message_anywhere(doc, *id);
    // A message without an attachment has no attachment node to resolve.
    if (!hit || !hit->second.attachment) return std::nullopt;
    return found(attachment_resource(hit->first, hit->second));
  }
  // Any other uri names nothing in this tree.
  return std::nullopt;
}

}  // namespace chat
