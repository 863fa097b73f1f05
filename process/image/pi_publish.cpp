// The process image's side of the publishing hook (runtime/pipublish/pipublish_services.h): a
// module's static block with its variables and the writer over it, made of the image's and the
// variables module's own services.
#include "process/image/pi_publish.h"

#include "process/image/pi_services.h"
#include "process/vars/pivars_services.h"

TARN_RESULT pi_publish_close(TARN_ENV* master, void*, TARN_SYNC_QUEUE* queue,
                             TARN_PI_AREA_CLIENT* writer)
{
    if (writer == nullptr) {
        return TARN_S_OK;
    }
    return service_call(master, SVC_PI_AREA_CLIENT_DESTROY, writer, queue,
                        static_cast<TARN_ASYNC_REQUEST**>(nullptr));
}

TARN_RESULT pi_publish_block(TARN_ENV* master, void* context, TARN_SYNC_QUEUE* queue,
                             std::uint32_t area, std::uint32_t bytes,
                             const TARN_PI_PUBLISHED_VARIABLE* variables, std::size_t count,
                             std::uint32_t* block_bit_offset, TARN_PI_AREA_CLIENT** writer)
{
    std::uint32_t offset = 0;
    TARN_RESULT result =
        service_call(master, SVC_PI_BLOCK_ALLOC, area | TARN_PI_BLOCK_STATIC, 0u, bytes, &offset,
                     queue, static_cast<TARN_ASYNC_REQUEST**>(nullptr));
    if (TARN_FAILED(result)) {
        return result;
    }
    const std::uint32_t base = offset * 8;
    *block_bit_offset = base;
    const std::uint8_t direction =
        area == TARN_PI_AREA_INPUTS ? TARN_PI_VARIABLE_INPUT : TARN_PI_VARIABLE_OUTPUT;
    for (std::size_t i = 0; i < count && TARN_SUCCEEDED(result); ++i) {
        result = service_call(master, SVC_PIVARS_ADD_B, variables[i].name, direction,
                              variables[i].data_type, variables[i].bit_size,
                              base + variables[i].bit_offset);
    }
    if (TARN_FAILED(result) || writer == nullptr) {
        return result;
    }
    TARN_PI_AREA_CLIENT* made = nullptr;
    result = service_call(master, SVC_PI_AREA_CLIENT_CREATE, &made, TARN_PI_CLIENT_WRITER | area);
    if (TARN_SUCCEEDED(result)) {
        result = service_call(master, SVC_PI_AREA_CLIENT_MAP, made, base, bytes * 8, queue,
                              static_cast<TARN_ASYNC_REQUEST**>(nullptr));
        if (TARN_FAILED(result)) {
            pi_publish_close(master, context, queue, made);
        }
    }
    if (TARN_SUCCEEDED(result)) {
        *writer = made;
    }
    return result;
}

TARN_RESULT pi_publish_write(TARN_ENV* env, void*, TARN_PI_AREA_CLIENT* writer, void* bytes)
{
    return service_call_or_chain(env, SVC_PI_READ_ATTACHED, writer, bytes);
}
