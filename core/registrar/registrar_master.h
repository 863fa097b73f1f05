// The master environment's state of a module whose state (registrar_state) lives in the master
// and in executor environments, found from the state of any of them.
#pragma once

#include "core/env/env.h"
#include "core/registrar/registrar_services.h"

#include <cstdint>

// The state's field `master` (set by its init in the master environment, where it is the state
// itself), else found once in the parent environment by module number and kept there. Null for a
// null state or one whose master has none.
template <typename State>
State* registrar_master_state(TARN_ENV* env, State* state, std::uint32_t module)
{
    if (state == nullptr) {
        return nullptr;
    }
    if (state->master == nullptr && env->parent != nullptr) {
        TARN_MODULE_CONTEXT found = nullptr;
        if (TARN_SUCCEEDED(
                service_call(env->parent, SVC_REGISTRAR_GET_MODULE_CONTEXT, module, &found))) {
            state->master = static_cast<State*>(found);
        }
    }
    return state->master;
}
