// The program's entry: installs the process-wide blob store, then hands the
// process to the toolkit with the chat application's launch record.

#include "app/startup.hpp"
#include "attachments/blob_services.hpp"

int main() {
  chat::install_blob_store();
  return zarn_ui::launch::run_or_exit(chat::make_launch_config());
}
