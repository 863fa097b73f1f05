// Cost of the export path: the pinned export (pin, object lock, check, service, unlock, unpin)
// against the bare shape of a look-up, the lock and the service, with the creator's lock and an
// object lock that are critical sections as in the library; on one thread, and with several
// threads exporting on one master.
#include "core/handles/handles.h"
#include "core/handles/handles_services.h"
#include "core/os/os.h"
#include "core/registrar/registrar_test_support.h"

#include <benchmark/benchmark.h>
#include <iterator>

namespace {

inline constexpr Service<0x7F0020, int*> SVC_BENCH_EXPORT{};

TARN_RESULT bench_export(TARN_ENV*, void*, int* value)
{
    benchmark::DoNotOptimize(++*value);
    return TARN_S_OK;
}

TARN_RESULT enter_section(TARN_ENV*, void* context)
{
    TarnEnterCriticalSection(static_cast<TARN_CRITICAL_SECTION*>(context));
    return TARN_S_OK;
}

TARN_RESULT leave_section(TARN_ENV*, void* context)
{
    TarnLeaveCriticalSection(static_cast<TARN_CRITICAL_SECTION*>(context));
    return TARN_S_OK;
}

TARN_RESULT enter_object(TARN_ENV*, void* context, TARN_ENV*)
{
    TarnEnterCriticalSection(static_cast<TARN_CRITICAL_SECTION*>(context));
    return TARN_S_OK;
}

TARN_RESULT leave_object(TARN_ENV*, void* context, TARN_ENV*)
{
    TarnLeaveCriticalSection(static_cast<TARN_CRITICAL_SECTION*>(context));
    return TARN_S_OK;
}

// One root with the registry, the creator's lock and an object lock, and one master with its
// handle; shared by the threads of a benchmark.
class Stage {
public:
    Stage()
    {
        const TARN_MODULE_LIST_ENTRY modules[] = {
            {TARN_MODULE_REGISTRAR, "registrar", registrar_module_entry},
            {TARN_MODULE_HANDLES, "handle registry", handles_module_entry},
        };
        harness_.start(modules, std::size(modules));
        harness_.create_master(&master_);
        TarnInitializeCriticalSection(&creator_lock_, "bench creator lock");
        TarnInitializeCriticalSection(&object_lock_, "bench object lock");
        env_implement(harness_.root, SVC_CREATOR_LOCK, enter_section, creator_lock_);
        env_implement(harness_.root, SVC_CREATOR_UNLOCK, leave_section, creator_lock_);
        env_implement(harness_.root, SVC_HANDLE_OBJECT_LOCK, enter_object, object_lock_);
        env_implement(harness_.root, SVC_HANDLE_OBJECT_UNLOCK, leave_object, object_lock_);
        env_implement(master_, SVC_BENCH_EXPORT, bench_export, nullptr);
        service_call(harness_.root, SVC_HANDLE_REGISTER, static_cast<void*>(master_),
                     TARN_HANDLE_KIND_MASTER, static_cast<void*>(master_), 0u, &handle_);
    }
    ~Stage()
    {
        service_call(harness_.root, SVC_HANDLE_UNREGISTER, static_cast<void*>(master_),
                     TARN_HANDLE_KIND_MASTER);
        harness_.destroy_master(master_);
        harness_.stop();
        TarnDeleteCriticalSection(object_lock_);
        TarnDeleteCriticalSection(creator_lock_);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    TARN_ENV* root() const { return harness_.root; }
    TARN_HANDLE handle() const { return handle_; }

private:
    RegistrarHarness harness_;
    TARN_ENV* master_ = nullptr;
    TARN_CRITICAL_SECTION* creator_lock_ = nullptr;
    TARN_CRITICAL_SECTION* object_lock_ = nullptr;
    TARN_HANDLE handle_ = 0;
};

Stage* g_stage = nullptr;

void set_up(const benchmark::State&)
{
    g_stage = new Stage;
}

void tear_down(const benchmark::State&)
{
    delete g_stage;
    g_stage = nullptr;
}

// The export as a look-up followed by the lock: what the pin is measured against.
TARN_RESULT lookup_then_call(TARN_ENV* root, TARN_HANDLE handle, int* value)
{
    void* object = nullptr;
    const TARN_RESULT result =
        service_call(root, SVC_HANDLE_LOOKUP, handle, TARN_HANDLE_KIND_MASTER, &object);
    if (TARN_FAILED(result)) {
        return result;
    }
    auto* env = static_cast<TARN_ENV*>(object);
    const TarnObjectLockGuard lock(root, env);
    return service_call(env, SVC_BENCH_EXPORT, value);
}

void BM_LookUpThenCall(benchmark::State& state)
{
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup_then_call(g_stage->root(), g_stage->handle(), &value));
    }
}
BENCHMARK(BM_LookUpThenCall)->Setup(set_up)->Teardown(tear_down)->Threads(1)->Threads(4);

void BM_PinnedHandleCall(benchmark::State& state)
{
    int value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(handle_call(g_stage->root(), g_stage->handle(),
                                             TARN_HANDLE_KIND_MASTER, SVC_BENCH_EXPORT, &value));
    }
}
BENCHMARK(BM_PinnedHandleCall)->Setup(set_up)->Teardown(tear_down)->Threads(1)->Threads(4);

} // namespace
