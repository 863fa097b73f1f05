// The exports of the diagnostics module: each resolves the master, holds its lock and calls one
// service of the module in the master environment.
#include "core/handles/handles.h"
#include "core/handles/library.h"
#include "diagnostics/diagnostics/diagnostics_services.h"
#include "tarn/tarn_diagnostics.h"

namespace {

TARN_ENV* root_or_null()
{
    TARN_ENV* root = nullptr;
    return TARN_SUCCEEDED(library_get_default_env(&root)) ? root : nullptr;
}

} // namespace

extern "C" {

TARN_API TARN_RESULT TarnGetDiagnostics(TARN_HANDLE master, TARN_MASTER_DIAGNOSTICS* master_record,
                                        uint16_t count, const uint16_t* slaves,
                                        TARN_SLAVE_DIAGNOSTICS* records)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER, SVC_DIAGNOSTICS_GET,
                       master_record, count, slaves, records);
}

TARN_API TARN_RESULT TarnGetSlaveDiagnosticStates(TARN_HANDLE master, uint32_t* master_word,
                                                  uint16_t count, const uint16_t* slaves,
                                                  uint32_t* states, TARN_SLAVE_IDENTITY* identities)
{
    return handle_call(root_or_null(), master, TARN_HANDLE_KIND_MASTER,
                       SVC_DIAGNOSTICS_GET_SLAVE_STATES, master_word, count, slaves, states,
                       identities);
}

} // extern "C"
