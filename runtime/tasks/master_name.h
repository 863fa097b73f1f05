// A master's instance name for the lines of the log that name it (asked upward, so that any of the
// master's environments will do), with "?" where the environment cannot say (a harness without
// the master module).
#pragma once

#include "core/env/env.h"
#include "runtime/tasks/master_hooks_services.h"

#include <cstdint>
#include <cstdio>

struct TarnMasterName {
    char text[256];
};

inline TarnMasterName master_name_for_log(TARN_ENV* env)
{
    TarnMasterName name{};
    std::uint32_t size = sizeof(name.text);
    if (TARN_FAILED(service_call_upward(env, SVC_MASTER_GET_NAME, name.text, &size))) {
        std::snprintf(name.text, sizeof(name.text), "?");
    }
    name.text[sizeof(name.text) - 1] = '\0';
    return name;
}
