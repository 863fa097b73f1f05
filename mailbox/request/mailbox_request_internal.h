// What the files of the mailbox request module share.
#pragma once

#include "core/env/env.h"
#include "mailbox/request/mailbox_request.h"

// The entries of the checked request forms and of the channels, recorded after the requests'.
TARN_RESULT mailbox_request_api_entry(TARN_ENV* env);
TARN_RESULT mailbox_channel_entry(TARN_ENV* env);
// The request functions of remote clients of the IO-device server (mailbox_request_remote.cpp).
TARN_RESULT mailbox_request_remote_entry(TARN_ENV* env);
// Frees what the channels of a master still hold (the environment goes).
void mailbox_channel_context_fini(TARN_ENV* env, TARN_MAILBOX_CHANNEL_CONTEXT* channels);
