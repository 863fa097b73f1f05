// The process image's side of the publishing hook (runtime/pipublish/pipublish_services.h): a
// module's static block with its variables and the writer over it, made of the image's and the
// variables module's own services: the block is allocated here, the variables are created from an
// item list at their fixed places in it and the writer is attached to them by name, so that a
// variable that cannot be created or bound raises its publisher's event.
#include "process/image/pi_publish.h"

#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"

namespace {

// The words of one variable's entry: its items and the entry list that points at them.
struct PublishedEntry {
    TARN_PI_VARIABLE_SPEC name[3];
    TARN_PI_VARIABLE_SPEC size[2];
    TARN_PI_VARIABLE_SPEC storage[2];
    TARN_PI_VARIABLE_SPEC type[2];
    TARN_PI_VARIABLE_SPEC offset[2];
    TARN_PI_VARIABLE_SPEC buffer_offset[2];
    TARN_PI_VARIABLE_SPEC fail_event[2];
    TARN_PI_VARIABLE_SPEC create[1];
    TARN_PI_VARIABLE_SPEC list[10];
};

// The two item lists of a block: the creation list (tag 0x100) and the writer's attach list
// (tag 0x2000, a custom writer of the area), over the same variable entries. From the master
// environment's heap; the caller frees them once both services have run, as neither keeps them.
struct PublishedLists {
    TARN_PI_VARIABLE_SPEC client_flags[2];
    TARN_PI_VARIABLE_SPEC* create; // count + 2 words
    TARN_PI_VARIABLE_SPEC* attach; // count + 3 words
    PublishedEntry* entries;
};

template <std::size_t N> TARN_PI_VARIABLE_SPEC word(const TARN_PI_VARIABLE_SPEC (&item)[N])
{
    return reinterpret_cast<TARN_PI_VARIABLE_SPEC>(&item[0]);
}

void fill_entry(PublishedEntry& e, const TARN_PI_PUBLISHED_VARIABLE& v, std::uint32_t area,
                std::uint32_t base)
{
    const std::uint32_t direction =
        area == TARN_PI_AREA_INPUTS ? TARN_PI_VARIABLE_INPUT : TARN_PI_VARIABLE_OUTPUT;
    e.name[0] = TARN_PI_SPEC_TAG_NAME_TEXT;
    e.name[1] = reinterpret_cast<TARN_PI_VARIABLE_SPEC>(v.name);
    e.size[0] = TARN_PI_SPEC_TAG_BIT_SIZE;
    e.size[1] = v.bit_size;
    e.storage[0] = TARN_PI_SPEC_TAG_STORAGE;
    e.storage[1] = direction | 0x100u; // the static part
    e.type[0] = TARN_PI_SPEC_TAG_DATA_TYPE;
    e.type[1] = static_cast<std::uint32_t>(v.data_type);
    e.offset[0] = TARN_PI_SPEC_TAG_AREA_BIT_OFFSET;
    e.offset[1] = base + v.bit_offset;
    e.buffer_offset[0] = TARN_PI_SPEC_TAG_BUFFER_BIT_OFFSET;
    e.buffer_offset[1] = v.bit_offset;
    e.fail_event[0] = TARN_PI_SPEC_TAG_FAIL_EVENT;
    e.fail_event[1] = v.fail_event;
    e.create[0] = TARN_PI_SPEC_TAG_CREATE_MISSING;
    std::size_t n = 0;
    e.list[n++] = TARN_PI_SPEC_TAG_VARIABLE | TARN_PI_SPEC_LIST;
    for (TARN_PI_VARIABLE_SPEC item : {word(e.name), word(e.size), word(e.storage), word(e.type),
                                       word(e.offset), word(e.buffer_offset), word(e.create)}) {
        e.list[n++] = item;
    }
    if (v.fail_event != 0) {
        e.list[n++] = word(e.fail_event);
    }
    e.list[n] = 0;
}

TARN_RESULT make_lists(TARN_ENV* master, std::uint32_t area, std::uint32_t base,
                       const TARN_PI_PUBLISHED_VARIABLE* variables, std::size_t count,
                       PublishedLists* lists)
{
    lists->entries =
        static_cast<PublishedEntry*>(env_alloc_zeroed(master, count * sizeof(PublishedEntry)));
    lists->create = static_cast<TARN_PI_VARIABLE_SPEC*>(
        env_alloc_zeroed(master, (count + 2) * sizeof(TARN_PI_VARIABLE_SPEC)));
    lists->attach = static_cast<TARN_PI_VARIABLE_SPEC*>(
        env_alloc_zeroed(master, (count + 3) * sizeof(TARN_PI_VARIABLE_SPEC)));
    if (lists->entries == nullptr || lists->create == nullptr || lists->attach == nullptr) {
        return TARN_E_NO_MEMORY;
    }
    lists->client_flags[0] = TARN_PI_SPEC_TAG_CLIENT_FLAGS;
    lists->client_flags[1] = TARN_PI_CLIENT_WRITER | TARN_PI_CLIENT_CUSTOM | area;
    lists->create[0] = TARN_PI_SPEC_TAG_SPEC | TARN_PI_SPEC_LIST;
    lists->attach[0] = TARN_PI_SPEC_TAG_ATTACH | TARN_PI_SPEC_LIST;
    lists->attach[1] = word(lists->client_flags);
    for (std::size_t i = 0; i < count; ++i) {
        fill_entry(lists->entries[i], variables[i], area, base);
        lists->create[i + 1] = word(lists->entries[i].list);
        lists->attach[i + 2] = word(lists->entries[i].list);
    }
    return TARN_S_OK;
}

void free_lists(TARN_ENV* master, PublishedLists& lists)
{
    env_free(master, lists.entries);
    env_free(master, lists.create);
    env_free(master, lists.attach);
}

} // namespace

TARN_RESULT pi_publish_close(TARN_ENV* master, void*, TARN_SYNC_QUEUE* queue,
                             TARN_PI_AREA_CLIENT* writer)
{
    if (writer == nullptr) {
        return TARN_S_OK;
    }
    return service_call(master, SVC_PI_AREA_CLIENT_DESTROY, writer, queue,
                        static_cast<TARN_ASYNC_REQUEST**>(nullptr));
}

TARN_RESULT pi_publish_block(TARN_ENV* master, void*, TARN_SYNC_QUEUE* queue, std::uint32_t area,
                             std::uint32_t bytes, const TARN_PI_PUBLISHED_VARIABLE* variables,
                             std::size_t count, std::uint32_t* block_bit_offset,
                             TARN_PI_AREA_CLIENT** writer)
{
    if (variables == nullptr || count == 0 || block_bit_offset == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    std::uint32_t offset = 0;
    TARN_RESULT result =
        service_call(master, SVC_PI_BLOCK_ALLOC, area | TARN_PI_BLOCK_STATIC, 0u, bytes, &offset,
                     queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint32_t base = offset * 8;
    *block_bit_offset = base;
    PublishedLists lists{};
    result = make_lists(master, area, base, variables, count, &lists);
    if (TARN_SUCCEEDED(result)) {
        // Entries at fixed places without default values: the job ends within the call, with
        // its error or with 7 and no request.
        TARN_ASYNC_REQUEST* waits = nullptr;
        result = service_call(master, SVC_PIVARS_CREATE_FROM_SPEC, lists.create, queue, &waits);
        if (result == TARN_S_PENDING) {
            result = waits == nullptr ? TARN_S_OK : TARN_E_GENERAL;
        }
    }
    TARN_PI_AREA_CLIENT* made = nullptr;
    if (TARN_SUCCEEDED(result) && writer != nullptr) {
        result = service_call(master, SVC_PI_VARIABLE_ATTACH, lists.attach, &made, queue,
                              static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    }
    free_lists(master, lists);
    if (TARN_SUCCEEDED(result) && writer != nullptr) {
        *writer = made;
    }
    return result;
}

TARN_RESULT pi_publish_write(TARN_ENV* env, void*, TARN_PI_AREA_CLIENT* writer, void* bytes)
{
    return service_call_or_chain(env, SVC_PI_READ_ATTACHED, writer, bytes);
}

TARN_RESULT pi_publish_reader(TARN_ENV* master, void* context, TARN_SYNC_QUEUE* queue,
                              std::uint32_t area, std::uint32_t bit_offset, std::uint32_t bytes,
                              TARN_PI_AREA_CLIENT** reader)
{
    if (reader == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_PI_AREA_CLIENT* made = nullptr;
    TARN_RESULT result =
        service_call(master, SVC_PI_AREA_CLIENT_CREATE, &made, TARN_PI_CLIENT_READER | area);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(master, SVC_PI_AREA_CLIENT_MAP, made, bit_offset, bytes * 8, queue,
                              static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        if (TARN_FAILED(result)) {
            pi_publish_close(master, context, queue, made);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        *reader = made;
    }
    return result;
}

TARN_RESULT pi_publish_read(TARN_ENV* env, void*, TARN_PI_AREA_CLIENT* reader, void* bytes)
{
    return service_call(env, SVC_PI_WRITE_ATTACHED, reader, bytes);
}

TARN_RESULT pi_publish_watch(TARN_ENV* master, void*, std::uint32_t area, std::uint32_t bit_offset,
                             TARN_TASK_NODE* node, TARN_PI_TRIGGER** watch)
{
    return service_call(master, SVC_PI_TRIGGER_CREATE, area, bit_offset, node, watch);
}

TARN_RESULT pi_publish_unwatch(TARN_ENV* master, void*, TARN_PI_TRIGGER* watch)
{
    if (watch == nullptr) {
        return TARN_S_OK;
    }
    return service_call(master, SVC_PI_TRIGGER_DESTROY, watch,
                        static_cast<TARN_SYNC_QUEUE*>(nullptr),
                        static_cast<TARN_ASYNC_REQUEST**>(nullptr));
}
