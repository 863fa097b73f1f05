// What the binding tests' fake packet driver records and how it answers.
#pragma once

#include "pktdrv/pktdrv.h"

#include <cstdint>

struct FakeDriverState {
    int init_calls;
    int close_calls;
    int close_adapter_calls;
    int send_calls;
    int release_calls;
    int released_with_next;
    int fail_release_call; // the n-th release_buffer fails (0: none)
    std::uint32_t send_result;
    std::uint8_t refuse_open;
    const char* open_error; // what control call 58 tells; null: the call is not offered
    TARN_PKTDRV_ADAPTER_HANDLE next_handle;
    char16_t last_name[300];
    std::uint32_t last_origin;
    TARN_PKTDRV_RECEIVE_FN receive;
    void* receive_context;
    TARN_FRAME_BUFFER buffer;
    TARN_FRAME_BUFFER* pending; // handed out by the next receive
    char16_t list[64];
    std::uint32_t list_units; // UTF-16 units of list, terminators included
    std::uint16_t list_count;
    char log[32]; // 'a' close_adapter, 'C' close, in order
    int log_length;
};

using FakeDriverStateFn = FakeDriverState* (*)();
