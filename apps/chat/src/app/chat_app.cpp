// Construction of the ChatApp state: the base state every ChatApp starts
// from, the live widget, and the widget of screenshot scenes.

#include "app/chat_app.hpp"

#include "app/draw/formatting.hpp"
#include "app/refresh_cache.hpp"
#include "media/peer_transport.hpp"

namespace chat {

namespace {

// The text size of the rename field (the other three use
// kComposerTextSize).
constexpr float kRenameTextSize = 13.0f;

zarn_ui::TextInput make_field(float size, bool multiline) {
  zarn_ui::TextInput field = zarn_ui::TextInput::local();
  field.set_text_size(size);
  // Composers and the edit field take several lines (Shift+Enter breaks a
  // line); the rename field is one line. Enter submits in all four.
  field.set_multiline(multiline);
  field.set_submit_on_enter(true);
  return field;
}

}  // namespace

TextFields::TextFields()
    : composer(make_field(kComposerTextSize, true)),
      thread_composer(make_field(kComposerTextSize, true)),
      edit_field(make_field(kComposerTextSize, true)),
      rename_field(make_field(kRenameTextSize, false)) {}

Attachments::Attachments() : Attachments(make_picker_queue(), make_import_queue()) {}

Attachments::Attachments(std::pair<PickerSender, PickerReceiver> picker,
                         std::pair<ImportSender, ImportReceiver> import)
    : picker_result_sender(std::move(picker.first)),
      picker_result_receiver(std::move(picker.second)),
      import_result_sender(std::move(import.first)),
      import_result_receiver(std::move(import.second)) {}

ToolkitServices::ToolkitServices() : images(make_image_loader()) {}

ChatApp::ChatApp() = default;
ChatApp::~ChatApp() = default;

std::unique_ptr<ChatApp> ChatApp::new_seeded() {
  return std::make_unique<ChatApp>();
}

std::unique_ptr<ChatApp> ChatApp::create(const zarn_ui::SaveStatus& saving) {
  auto app = new_seeded();
  app->live = true;
  app->take_save_status(saving);
  IdentitySources sources = default_identity_sources();
  sources.may_write = saving.folder != zarn_ui::SaveStatus::Folder::in_use;
  app->local_person = load_local_identity(sources);
  app->call.transport = start_media_transport();
  app->current_workspace.clear();
  app->context_workspace.clear();
  app->current_channel.clear();
  app->open_thread.reset();
  return app;
}

std::unique_ptr<ChatApp> ChatApp::for_screenshot() {
  auto app = new_seeded();
  app->call_media = false;
  return app;
}

RefreshCache& ChatApp::refresh_cache() {
  if (!refresh_cache_) refresh_cache_ = std::make_unique<RefreshCache>();
  return *refresh_cache_;
}

}  // namespace chat
