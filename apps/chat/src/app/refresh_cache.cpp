#include "app/refresh_cache.hpp"

#include "doc/readers.hpp"

namespace chat {

RefreshCache::Key RefreshCache::key_of(const ChatApp& app,
                                       std::vector<zarn::crdt::ChangeHash> heads) {
  return Key{std::move(heads),    app.current_workspace, app.context_workspace,
             app.current_channel, app.local_person,      app.my_aliases};
}

void RefreshCache::refresh(ChatApp& app, WorkspaceDoc& doc) {
  // Equal heads mean an equal document. The key is the state after the last
  // refresh, whose selection repairs are idempotent: the same inputs again
  // give the same lists.
  Key now = key_of(app, doc.heads());
  if (key_ && *key_ == now) {
    ++reuses_;
    return;
  }
  ++rebuilds_;
  rebuild_view_lists(app, doc);
  now.context_workspace = app.context_workspace;
  now.current_channel = app.current_channel;
  key_ = std::move(now);
}

std::size_t RefreshCache::root_count(const ChatApp& app, WorkspaceDoc& doc) const {
  if (key_ && key_->current_channel == app.current_channel && key_->heads == doc.heads()) {
    return count_roots(app.messages);
  }
  return root_message_count(doc, app.current_channel);
}

}  // namespace chat
