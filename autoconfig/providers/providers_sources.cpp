// Provider 0x09: the choice of each slave's description source. Every source that can describe
// a slave (its own SII, an ESI device) offers itself as an entry of the slave's providers/config
// list with its name and priority; whenever that list changed in the previous pass, this provider
// names the entry of the highest priority in the slave's config and configpriority, which the
// describing providers read to learn whether they are the chosen source.
#include "autoconfig/autoconfig_services.h"
#include "autoconfig/providers/provider_frame.h"
#include "autoconfig/providers/providers.h"
#include "autoconfig/slave_nodes.h"
#include "core/registrar/registrar.h"

#include <cstring>
#include <iterator>

namespace {

namespace ac = tarn::autoconf;

// The provider keeps no state of its own beside the frame: every pass works out the choice anew
// from the tree behind frame.object.
struct SourcesState {
    TARN_AUTOCONF_DIRECT_STATE frame;
};

// Declared ahead because the registration table below takes both functions as template arguments
// before their bodies appear.
TARN_RESULT sources_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                           TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link);
TARN_RESULT sources_step(TARN_RESULT previous, TARN_ENV* env, void* context,
                         std::uintptr_t argument);

constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_state<SourcesState>(TARN_ENV_KIND_MASTER, nullptr, nullptr),
    registrar_hook<SVC_AUTOCONF_ON_RUN, sources_on_run>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_AUTOCONF_PROVIDERS_STEP, sources_step>(TARN_ENV_KIND_MASTER),
};

// Names the same service that the table implements with sources_step. The run hook passes this
// descriptor on, so the two must change together.
constexpr TARN_TASK_DESC kStep = autoconf_step_desc(SVC_AUTOCONF_PROVIDERS_STEP);

// A failed query counts as unchanged, so a path that cannot be looked up does not by itself cause
// a new choice.
bool changed(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t base, const char* path)
{
    std::uint8_t flag = 0;
    const TARN_RESULT result = service_call(env, SVC_AUTOCONF_NODE_CHANGED, object, base, path, 0u,
                                            &flag, static_cast<std::uint32_t*>(nullptr));
    return TARN_SUCCEEDED(result) && flag != 0;
}

// The id of the j-th entry of the slave's source list, or 0.
std::uint32_t entry_at(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t list,
                       std::uint32_t j)
{
    std::uint32_t id = 0;
    const TARN_RESULT result =
        service_call(env, SVC_AUTOCONF_FIND_BY_PATH, object, list, ac::kSourceEntry, j, &id);
    // A failed lookup becomes 0 as well, the value on which both loops over the list stop.
    return TARN_SUCCEEDED(result) ? id : 0;
}

// Walks the entries by index up to the first changed one. An empty list gives false, so the pass
// does not call choose for it.
bool list_changed(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t list)
{
    for (std::uint32_t j = 0;; ++j) {
        const std::uint32_t entry = entry_at(env, object, list, j);
        if (entry == 0) {
            return false;
        }
        // The empty path asks about the entry node itself; the other two calls ask about its name
        // and its priority.
        if (changed(env, object, entry, "") || changed(env, object, entry, ac::kSourceName) ||
            changed(env, object, entry, ac::kSourcePriority)) {
            return true;
        }
    }
}

// Names the entry of the highest priority as the slave's source.
TARN_RESULT choose(TARN_ENV* env, TARN_AUTOCONF_OBJECT* object, std::uint32_t slave,
                   std::uint32_t list)
{
    // Starting at 0 with a strict comparison means that priority 0 is never chosen and that the
    // earlier entry wins a tie: with priorities 50, 90, 90 the entry at index 1 is taken, and the
    // one at index 2 does not replace it.
    std::uint32_t best = 0;
    std::uint32_t chosen = 0;
    for (std::uint32_t j = 0;; ++j) {
        const std::uint32_t entry = entry_at(env, object, list, j);
        if (entry == 0) {
            break;
        }
        std::uint32_t priority = 0;
        const TARN_RESULT read =
            service_call(env, SVC_AUTOCONF_GET_DWORD, object, entry, ac::kSourcePriority, 0u,
                         &priority, static_cast<std::uint32_t*>(nullptr));
        // An entry whose priority cannot be read is passed over and does not fail the choice.
        if (TARN_SUCCEEDED(read) && priority > best) {
            best = priority;
            chosen = entry;
        }
    }
    if (chosen == 0) {
        return TARN_E_INVALID_ARGUMENTS; // no entry offers a priority above 0
    }
    const char* name = nullptr;
    TARN_RESULT result =
        service_call(env, SVC_AUTOCONF_GET_STRING_PTR, object, chosen, ac::kSourceName, 0u, &name,
                     static_cast<std::uint32_t*>(nullptr));
    if (TARN_FAILED(result)) {
        return result;
    }
    const char* current = nullptr;
    // The name is written only if none can be read or it differs, so an unchanged choice is not
    // written again. The order of the tests matters: strcmp runs only after a successful read has
    // supplied current.
    if (TARN_FAILED(service_call(env, SVC_AUTOCONF_GET_STRING_PTR, object, slave, ac::kChosenSource,
                                 0u, &current, static_cast<std::uint32_t*>(nullptr))) ||
        std::strcmp(current, name) != 0) {
        result = service_call(env, SVC_AUTOCONF_SET_STRING, object, slave, ac::kChosenSource, 0u,
                              name, static_cast<std::uint32_t*>(nullptr));
        if (TARN_FAILED(result)) {
            return result;
        }
    }
    std::uint32_t priority = 0;
    // Compared separately from the name, since the same source may come with a new priority: with
    // 50 stored and best at 90, only this write takes place. A failed read also leads to the
    // write.
    if (TARN_FAILED(service_call(env, SVC_AUTOCONF_GET_DWORD, object, slave, ac::kChosenPriority,
                                 0u, &priority, static_cast<std::uint32_t*>(nullptr))) ||
        priority != best) {
        result = service_call(env, SVC_AUTOCONF_SET_DWORD, object, slave, ac::kChosenPriority, 0u,
                              best, static_cast<std::uint32_t*>(nullptr));
    }
    return result;
}

// Goes through the slaves by index and ends with success at the first index that finds none. A
// failure from choose ends the pass at once, leaving the later slaves unvisited.
TARN_RESULT sources_pass(TARN_ENV* env, void* context)
{
    TARN_AUTOCONF_OBJECT* object = static_cast<SourcesState*>(context)->frame.object;
    for (std::uint32_t i = 0;; ++i) {
        std::uint32_t slave = 0;
        if (TARN_FAILED(
                service_call(env, SVC_AUTOCONF_FIND_BY_PATH, object, 0u, ac::kSlaves, i, &slave))) {
            return TARN_S_OK;
        }
        std::uint32_t list = 0;
        // A slave without a source list is skipped and is no error; the short circuit keeps
        // list_changed from running without a list id.
        if (TARN_FAILED(service_call(env, SVC_AUTOCONF_FIND_BY_PATH, object, slave, ac::kSources,
                                     0u, &list)) ||
            !list_changed(env, object, list)) {
            continue;
        }
        const TARN_RESULT result = choose(env, object, slave, list);
        if (TARN_FAILED(result)) {
            return result;
        }
    }
}

TARN_RESULT sources_on_run(TARN_ENV* env, void* context, TARN_AUTOCONF_OBJECT* object,
                           TARN_SYNC_QUEUE* queue, TARN_ASYNC_REQUEST** link)
{
    return autoconf_direct_run_hook(env, context, object, queue, link, &kStep);
}

TARN_RESULT sources_step(TARN_RESULT, TARN_ENV* env, void* context, std::uintptr_t argument)
{
    // The result of the preceding step is not looked at; the frame gets sources_pass as the work
    // to run.
    return autoconf_direct_step(env, context, argument, sources_pass);
}

} // namespace

TARN_RESULT autoconf_sources_entry(TARN_ENV* env)
{
    return registrar_record_table(env, autoconf_provider_module(TARN_AUTOCONF_PROVIDER_SOURCES),
                                  kRegistrations, std::size(kRegistrations));
}
