#pragma once
// Tells the service manager how the service stands, through sd_notify: readiness, stopping and a
// one-line status. Without NOTIFY_SOCKET in the environment (not started by systemd as
// Type=notify) nothing is sent.

#include <string_view>

namespace kolvo::service {

void NotifyReady();
void NotifyStopping();
// `text` is shown by `systemctl status`; control characters become blanks, so text from a peer
// (a version the panel names) cannot add assignments of its own to the message.
void NotifyStatus(std::string_view text);

}  // namespace kolvo::service
