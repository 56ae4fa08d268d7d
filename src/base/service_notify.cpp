/*
 * Sends readiness, stopping and status messages to the service manager through sd_notify, ignoring
 * whether each send succeeded.
 */
#include "base/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace kolvo::service {

void NotifyReady() {
  (void)sd_notify(0, "READY=1");
}

void NotifyStopping() {
  (void)sd_notify(0, "STOPPING=1");
}

void NotifyStatus(std::string_view text) {
  std::string message = "STATUS=";
  message.reserve(message.size() + text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only C0 controls and DEL become blanks; bytes from 0x80 up pass, so UTF-8 text survives.
    message += byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
  (void)sd_notify(0, message.c_str());
}

}  // namespace kolvo::service
