// The mailbox init commands' records (sub-module 0x1001F of the mailbox module). The mailbox
// module records the sub-module's table as the last step of its entry.
#pragma once

#include "core/env/env.h"
#include "mailbox/initcmds/mailbox_initcmds_services.h"

#include <cstdint>

struct TARN_ASYNC_REQUEST;

// One slave with mailbox init commands, in the order the ENI first names it, with the state of
// the set it runs.
struct TARN_MAILBOX_INITCMD_SLAVE {
    std::uint16_t station_address;
    TARN_MAILBOX_INIT_COMMAND** commands; // every protocol's, in document order
    std::uint32_t command_count;
    std::uint16_t step_mask; // the transition step being run
    std::uint32_t next_index;
    TARN_MAILBOX_REQUEST* current_request;
    std::uint8_t* answer;
    std::uint32_t answer_capacity;
    std::uint32_t answer_count;
    TARN_ASYNC_REQUEST* set_request; // until it is completed
    TARN_ASYNC_REQUEST* set_handle;  // until its completion has been fired
    TARN_ASYNC_REQUEST* preceding;   // another subscriber's set, after which this one starts
};

// The sub-module's record of a master.
struct TARN_MAILBOX_INITCMDS {
    TARN_MAILBOX_INITCMD_SLAVE* slaves;
    std::uint32_t slave_count;
    std::uint8_t abort;                 // a transition pass was aborted; kept for the master's life
    TARN_MAILBOX_INIT_COMMAND* current; // the InitCmd element being read
    TARN_ASYNC_REQUEST* release;        // the unload's own request while its release waits
};

TARN_RESULT mailbox_initcmds_entry(TARN_ENV* env);
