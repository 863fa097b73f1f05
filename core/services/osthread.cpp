// The OS layer's threads as services. See osthread_services.h.
#include "core/services/osthread.h"

#include "core/os/os.h"
#include "core/registrar/registrar.h"

#include <iterator>

namespace {

TARN_RESULT osthread_create(TARN_ENV* env, void* context, const char* name, std::uint32_t reserved,
                            std::int32_t priority, std::uint64_t affinity, TarnOsThreadEntry entry,
                            void* argument, TARN_THREAD** thread);
TARN_RESULT osthread_stop(TARN_ENV* env, void* context, TARN_THREAD* thread,
                          std::uint32_t time_limit_ms);

constexpr TARN_ENV_KIND_MASK kRootAndMaster = TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER;

// The table names both functions before their bodies, which is why they are declared above it.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_OSTHREAD_CREATE, osthread_create>(kRootAndMaster),
    registrar_implement<SVC_OSTHREAD_STOP, osthread_stop>(kRootAndMaster),
};

// The reserved word has no meaning here: the stack is the OS layer's default.
TARN_RESULT osthread_create(TARN_ENV*, void*, const char* name, std::uint32_t,
                            std::int32_t priority, std::uint64_t affinity, TarnOsThreadEntry entry,
                            void* argument, TARN_THREAD** thread)
{
    // The result is handed on unchanged, so callers see the OS layer's own failure codes. The 0
    // goes in place of the caller's reserved word.
    return TarnCreateThread(name, 0, priority, affinity, entry, argument, thread);
}

TARN_RESULT osthread_stop(TARN_ENV*, void*, TARN_THREAD* thread, std::uint32_t time_limit_ms)
{
    (void)TarnStopThread(thread, time_limit_ms);
    // The outcome of the stop is dropped, so this 0 does not tell a caller whether the thread
    // ended within the limit.
    return TARN_S_OK;
}

} // namespace

TARN_RESULT osthread_module_entry(TARN_ENV* env, void*)
{
    // The entry's context argument is ignored and no module context is set; recording the table is
    // the whole start-up.
    return registrar_record_table(env, TARN_MODULE_OSTHREAD, kRegistrations,
                                  std::size(kRegistrations));
}
