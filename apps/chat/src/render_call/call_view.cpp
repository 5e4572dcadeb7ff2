// The call view's painting arrives with the call work; until then a call
// shows no call area.

#include "render_call/call_view.hpp"

#include "app/chat_app.hpp"

namespace chat {

void draw_call_window(ChatApp& app, const DrawContext& dc, std::vector<HitRegion>& hits) {
  (void)app, (void)dc, (void)hits;
}

}  // namespace chat
