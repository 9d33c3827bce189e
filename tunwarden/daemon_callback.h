// The callback the daemon places in the SDK's start record, and the daemon's
// one message handler it forwards to.
#pragma once

namespace tunwarden {

class MessageHandler;
class VpnService;

// Sets the handler DaemonCallback forwards to (null: callbacks answer 0 and
// do nothing). The handler must outlive every tunnel started with it.
void SetCallbackHandler(MessageHandler* handler);

// The SDK callback: forwards to the installed handler's Callback.
int DaemonCallback(int code, int error, const void* in, int in_len, void* out, int* out_len);

// Creates the daemon's handler (real SDK, real host set-up), hands it to the
// service for the actions it does not handle itself, and installs it as the
// callback target. Called once at start-up.
MessageHandler& InstallDaemonHandler(VpnService& service);

}  // namespace tunwarden
