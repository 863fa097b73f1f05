// What a master tells about itself besides its names: the about document, the adapters the
// packet driver offers and the folder share name.
#include "core/handles/library.h"
#include "core/os/os.h"
#include "core/registrar/registrar.h"
#include "master/connection/connection.h"
#include "master/instance/master.h"
#include "runtime/tasks/master_hooks_services.h"
#include "transport/netdrv/netdrv_services.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// The functions are declared ahead of their bodies because the table below takes them as template
// arguments.
TARN_RESULT master_about(TARN_ENV* env, void* context, char* buffer, std::uint32_t* size);
TARN_RESULT master_get_adapters(TARN_ENV* env, void* context, char* buffer, std::uint32_t* size,
                                std::uint32_t* count);
TARN_RESULT master_get_adapters_w(TARN_ENV* env, void* context, char16_t* buffer,
                                  std::uint32_t* size, std::uint32_t* count);
TARN_RESULT master_get_share_name(TARN_ENV* env, void* context, char* buffer,
                                  std::uint16_t* length);

// Each row ties a service to the function that answers it, for master environments only. A new
// function here can be reached as a service only once it has a row too; std::size picks the row up
// at the end of the file.
constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
    registrar_implement<SVC_MASTER_ABOUT, master_about>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_GET_ADAPTERS, master_get_adapters>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_GET_ADAPTERS_W, master_get_adapters_w>(TARN_ENV_KIND_MASTER),
    registrar_implement<SVC_MASTER_GET_FOLDER_SHARE_NAME, master_get_share_name>(
        TARN_ENV_KIND_MASTER),
};

// The library's version as the about document gives it, and its build number.
constexpr unsigned kVersionMajor = 2;
constexpr unsigned kVersionMinor = 5;
// Printed twice in the about document: as the third part of the version, which reads 2.5.24642.0,
// and alone as the build's number.
constexpr unsigned kBuildNumber = 24642;
constexpr unsigned kRevision = 0;
constexpr std::size_t kOsNameSize = 64;
// The instance name with every character escaped (at most six bytes each).
constexpr std::size_t kEscapedNameSize = (TARN_MASTER_NAME_MAX + 1) * 6;

// The build date as "Mmm d yyyy": the compiler's date pads a one-digit day with a blank, which
// the document does not.
void build_date(char* out, std::size_t size)
{
    static constexpr char kDate[] = __DATE__;
    const char* day = kDate + 4;
    // The day field is always two characters wide. For " 7" the start moves on by one, so the
    // precision below comes out as 1 and "7" is printed; for "17" it stays 2.
    if (*day == ' ') {
        ++day;
    }
    std::snprintf(out, size, "%.3s %.*s %s", kDate, static_cast<int>(kDate + 6 - day), day,
                  kDate + 7);
}

// The name as XML text: a name is the application's, and "<" or "&" in it must not end the
// element.
void escape(const char* text, char* out, std::size_t size)
{
    std::size_t used = 0;
    for (; *text != 0; ++text) {
        const char* entity = nullptr;
        switch (*text) {
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '"':
            entity = "&quot;";
            break;
        default:
            break;
        }
        // An entity counts with its full length, so it is written whole or not at all; a cut
        // entity would break the XML.
        const std::size_t length = entity != nullptr ? std::strlen(entity) : 1;
        // Using >= keeps one byte free for the terminator, so size must be at least 1. With the
        // buffer of master_about the limit is not reached: even a name made of quotes alone needs
        // six bytes a character, and the buffer has six more than that.
        if (used + length >= size) {
            break;
        }
        if (entity != nullptr) {
            std::memcpy(out + used, entity, length);
        } else {
            out[used] = *text;
        }
        used += length;
    }
    out[used] = 0;
}

TARN_RESULT master_about(TARN_ENV* env, void*, char* buffer, std::uint32_t* size)
{
    if (size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // A size of 0 is a question, answered before the buffer is looked at, so the buffer may be
    // null here.
    if (*size == 0) {
        *size = TARN_CONNECTION_ABOUT_SIZE;
        return TARN_S_OK;
    }
    if (buffer == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    char name[TARN_MASTER_NAME_MAX + 1] = {};
    std::uint32_t name_size = sizeof(name);
    // The name is required: its failure ends the call before anything is written to the caller's
    // buffer.
    const TARN_RESULT named = service_call(env, SVC_MASTER_GET_NAME, name, &name_size);
    if (TARN_FAILED(named)) {
        return named;
    }
    char escaped[kEscapedNameSize];
    escape(name, escaped, sizeof(escaped));
    char os[kOsNameSize] = {};
    std::uint32_t os_size = sizeof(os);
    // The platform is optional: when it can't be read, the document is still made, with an empty
    // platform element.
    if (TARN_FAILED(TarnGetOsName(os, &os_size))) {
        os[0] = 0;
    }
    char date[16];
    build_date(date, sizeof(date));
    const int written = std::snprintf(
        buffer, *size,
        "<root><about><product>%s<platform>%s</platform></product><copyright>%s<owner>%s</owner>"
        "</copyright><version>%u.%u.%u.%u<class></class></version><ID>%s</ID><build><number>%u"
        "</number><revision>%u</revision><type>release</type><date>%s</date><time>%s</time>"
        "</build></about></root>",
        TARN_CONNECTION_PRODUCT, os, TARN_CONNECTION_COPYRIGHT, TARN_CONNECTION_OWNER,
        kVersionMajor, kVersionMinor, kBuildNumber, kRevision, escaped, kBuildNumber, kRevision,
        date, __TIME__);
    // snprintf returns the length without the terminator, so a result equal to *size is already
    // cut. A document of 900 characters fails with a size of 900 and fits with 901, after which
    // *size says 900. On failure *size stays as given, and the buffer may hold the cut text.
    if (written < 0 || static_cast<std::uint32_t>(written) >= *size) {
        return TARN_E_ENCODE;
    }
    *size = static_cast<std::uint32_t>(written);
    return TARN_S_OK;
}

// The master's own environment and context are not used, so the answer does not depend on which
// master is asked. Size and count go to the driver's service as they are, and its result is
// returned unchanged.
TARN_RESULT master_get_adapters(TARN_ENV*, void*, char* buffer, std::uint32_t* size,
                                std::uint32_t* count)
{
    if (buffer == nullptr || size == nullptr || count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    // The driver's list is the library's, served in its default environment.
    TARN_ENV* root = library_root_env();
    return root != nullptr ? service_call(root, SVC_NETDRV_GET_ADAPTER_LIST, buffer, size, count)
                           : TARN_E_BAD_CONTEXT;
}

// The UTF-16 list comes from a driver service of its own; nothing is converted here.
TARN_RESULT master_get_adapters_w(TARN_ENV*, void*, char16_t* buffer, std::uint32_t* size,
                                  std::uint32_t* count)
{
    if (buffer == nullptr || size == nullptr || count == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    TARN_ENV* root = library_root_env();
    return root != nullptr ? service_call(root, SVC_NETDRV_GET_ADAPTER_LIST_W, buffer, size, count)
                           : TARN_E_BAD_CONTEXT;
}

TARN_RESULT master_get_share_name(TARN_ENV*, void* context, char* buffer, std::uint16_t* length)
{
    const auto* master = static_cast<const TARN_MASTER_DESCRIPTOR*>(context);
    if (master == nullptr) {
        return TARN_E_BAD_CONTEXT;
    }
    // A null buffer is accepted only with a length of 0, which asks for the size.
    if (length == nullptr || (*length != 0 && buffer == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    // The length counts the terminator, unlike the size master_about returns. It is therefore at
    // least 1, and a length of 0 ends in TARN_E_BUFFER_LIMIT even for an empty share name.
    const auto needed = static_cast<std::uint16_t>(std::strlen(master->share_name) + 1);
    // Kept because *length is overwritten before the result is chosen.
    const std::uint16_t given = *length;
    if (buffer != nullptr) {
        // A short buffer gets as much as fits, still terminated. For "abc" 4 bytes are needed:
        // given 3, the buffer holds "ab", *length becomes 4 and the call fails with
        // TARN_E_BUFFER_LIMIT.
        const std::uint16_t n = given < needed ? given : needed;
        // With a length of 0 there is no room even for the terminator, and n - 1u would wrap to a
        // huge count.
        if (n > 0) {
            std::memcpy(buffer, master->share_name, n - 1u);
            buffer[n - 1u] = 0;
        }
    }
    *length = needed;
    return given < needed ? TARN_E_BUFFER_LIMIT : TARN_S_OK;
}

} // namespace

TARN_RESULT connection_record_info(TARN_ENV* env)
{
    return registrar_record_table(env, TARN_MODULE_MASTER, kRegistrations,
                                  std::size(kRegistrations));
}
