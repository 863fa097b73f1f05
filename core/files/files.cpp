// Generic files over the C library's buffered streams, and the file search over POSIX directory
// streams.
#include "core/files/files.h"

#include "tarn/tarn_result.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Puts C library streams behind an opaque handle, walks a directory's entries and joins paths into
// bounded buffers. The handle is the FILE pointer under another type, so the stream itself holds
// the position and the buffer. A search spreads over its calls: opening copies the path, the first
// advance opens the directory, closing releases both. The joins work on text alone, and the
// stricter one vets the name before it hands over to the plain one.
FILE* stream_of(TARN_GENERIC_FILE* file)
{
    return reinterpret_cast<FILE*>(file);
}

// A position or size that fits the 32-bit signed results, else -1.
std::int32_t position_result(long position)
{
    // ftell reports failure as -1, which leaves by the same exit as a position too large:
    // 2147483647 passes, 2147483648 gives -1.
    if (position < 0 || position > INT32_MAX) {
        return -1;
    }
    return static_cast<std::int32_t>(position);
}

// Failed is kept apart from NotStarted so that a directory that could not be opened is not tried
// again. Reaching the last entry changes nothing: the search stays Open.
enum class FindState : std::uint8_t { NotStarted, Open, Failed };

} // namespace

struct TARN_FILE_FIND {
    DIR* directory_stream; // null until the first entry is asked for
    FindState state;
    char name[NAME_MAX + 1]; // the entry returned last
    char* directory;         // the directory path, stored right behind the record (one block)
};

// ---------------------------------------------------------------------------------------------
// Generic files

TARN_GENERIC_FILE* TarnGenericFileOpen(const char* path, const char* mode)
{
    if (path == nullptr || mode == nullptr) {
        return nullptr;
    }
    FILE* stream = std::fopen(path, mode);
    if (stream == nullptr) {
        return nullptr;
    }
    // A directory opens as a stream on Linux and then fails every read; callers treat a path that
    // is not a file as one that cannot be opened.
    struct stat info {};
    if (fstat(fileno(stream), &info) != 0 || S_ISDIR(info.st_mode)) {
        // info starts zeroed, so after a failed fstat S_ISDIR is false and errno still holds the
        // reason. It is saved here because fclose may change errno.
        const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
        std::fclose(stream);
        errno = error; // the caller's message says why
        return nullptr;
    }
    return reinterpret_cast<TARN_GENERIC_FILE*>(stream);
}

std::int32_t TarnGenericFileClose(TARN_GENERIC_FILE* file)
{
    if (file == nullptr) {
        return -1;
    }
    // fclose writes out what is still buffered, so -1 can mean that earlier writes were lost. The
    // handle is gone in either case.
    return std::fclose(stream_of(file)) == 0 ? 0 : -1;
}

std::int32_t TarnGenericFileRead(TARN_GENERIC_FILE* file, void* buffer, std::int32_t length)
{
    if (file == nullptr || buffer == nullptr || length < 0) {
        return -1;
    }
    // With an element size of 1 the count is in bytes and at most length, so it fits the result. A
    // read error shows as a short count, not as -1.
    const std::size_t count =
        std::fread(buffer, 1, static_cast<std::size_t>(length), stream_of(file));
    return static_cast<std::int32_t>(count);
}

std::int32_t TarnGenericFileWrite(TARN_GENERIC_FILE* file, const void* data, std::int32_t length)
{
    if (file == nullptr || data == nullptr || length < 0) {
        return -1;
    }
    const std::size_t count =
        std::fwrite(data, 1, static_cast<std::size_t>(length), stream_of(file));
    return static_cast<std::int32_t>(count);
}

std::int32_t generic_file_flush(TARN_GENERIC_FILE* file)
{
    if (file == nullptr) {
        return -1;
    }
    return std::fflush(stream_of(file)) == 0 ? 0 : -1;
}

std::int32_t TarnGenericFileSetPos(TARN_GENERIC_FILE* file, std::int32_t position)
{
    if (file == nullptr || std::fseek(stream_of(file), position, SEEK_SET) != 0) {
        return -1;
    }
    return position_result(std::ftell(stream_of(file)));
}

std::int32_t TarnGenericFileGetPos(TARN_GENERIC_FILE* file)
{
    if (file == nullptr) {
        return -1;
    }
    return position_result(std::ftell(stream_of(file)));
}

std::int32_t TarnGenericFileGetSize(TARN_GENERIC_FILE* file)
{
    // The size is the position at the end, and the position stays there: a read right after this
    // call returns 0 bytes until TarnGenericFileSetPos moves back.
    if (file == nullptr || std::fseek(stream_of(file), 0, SEEK_END) != 0) {
        return -1;
    }
    return position_result(std::ftell(stream_of(file)));
}

// ---------------------------------------------------------------------------------------------
// File search

TARN_FILE_FIND* TarnFileFindOpen(const char* directory)
{
    if (directory == nullptr) {
        return nullptr;
    }
    const std::size_t length = std::strlen(directory);
    // One block holds the record, the path and its terminator, so a single free releases them. For
    // "/tmp" that is sizeof(TARN_FILE_FIND) + 5 bytes.
    auto* find = static_cast<TARN_FILE_FIND*>(std::malloc(sizeof(TARN_FILE_FIND) + length + 1));
    if (find == nullptr) {
        return nullptr;
    }
    find->directory = reinterpret_cast<char*>(find + 1);
    find->directory_stream = nullptr;
    find->state = FindState::NotStarted;
    find->name[0] = '\0';
    std::memcpy(find->directory, directory, length + 1);
    return find;
}

const char* TarnFileFindNext(TARN_FILE_FIND* find, std::uint8_t* is_directory)
{
    if (find == nullptr) {
        return nullptr;
    }
    // The first call opens the directory, so a path that cannot be opened shows up here as a null
    // entry and not as a null iterator from TarnFileFindOpen.
    if (find->state == FindState::NotStarted) {
        find->directory_stream = opendir(find->directory);
        find->state = find->directory_stream != nullptr ? FindState::Open : FindState::Failed;
    }
    if (find->state != FindState::Open) {
        return nullptr;
    }
    const dirent* entry = readdir(find->directory_stream);
    if (entry == nullptr) {
        return nullptr;
    }
    bool directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
        // Some file systems leave the type open; ask for it without following a link.
        struct stat info {};
        // The name is looked up relative to the open directory, so no path has to be built. If the
        // lookup fails, the entry is still returned, flagged 0.
        directory = fstatat(dirfd(find->directory_stream), entry->d_name, &info,
                            AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(info.st_mode);
    }
    std::strncpy(find->name, entry->d_name, sizeof(find->name) - 1);
    find->name[sizeof(find->name) - 1] = '\0';
    if (is_directory != nullptr) {
        *is_directory = directory ? 1 : 0;
    }
    return find->name;
}

void TarnFileFindClose(TARN_FILE_FIND* find)
{
    if (find == nullptr) {
        return;
    }
    if (find->directory_stream != nullptr) {
        closedir(find->directory_stream);
    }
    std::free(find);
}

// ---------------------------------------------------------------------------------------------
// Path joins

namespace {

// True when the name, taken as a path relative to a directory, stays inside it.
bool name_stays_inside(const char* name)
{
    if (name[0] == '/') {
        return false;
    }
    // Looks at one component at a time. In "sub/../../x" the second is ".." and the name is
    // refused, while "..name" has length 6 and passes. Nothing is resolved, so "a/../b" is refused
    // too.
    const char* part = name;
    while (*part != '\0') {
        const char* end = std::strchr(part, '/');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - part) : std::strlen(part);
        if (length == 2 && part[0] == '.' && part[1] == '.') {
            return false;
        }
        if (end == nullptr) {
            break;
        }
        part = end + 1;
    }
    return true;
}

} // namespace

TARN_RESULT file_path_join(char* out, std::size_t size, const char* directory, const char* name)
{
    if (out == nullptr || directory == nullptr || name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (size == 0) {
        return TARN_E_BUFFER_LIMIT;
    }
    const std::size_t directory_length = std::strlen(directory);
    const std::size_t name_length = std::strlen(name);
    const bool separator = directory_length != 0 && directory[directory_length - 1] != '/';
    const std::size_t total = directory_length + (separator ? 1 : 0) + name_length;
    // total leaves out the terminator, hence >=: "ab" and "cd" give 5, which fits a size of 6 but
    // not of 5.
    if (total >= size) {
        out[0] = '\0';
        return TARN_E_BUFFER_LIMIT;
    }
    // memmove lets directory be out itself, which appends the name in place; both lengths were
    // taken before anything is overwritten.
    std::memmove(out, directory, directory_length);
    std::size_t at = directory_length;
    if (separator) {
        out[at++] = '/';
    }
    std::memmove(out + at, name, name_length);
    out[total] = '\0';
    return TARN_S_OK;
}

TARN_RESULT file_path_join_inside(char* out, std::size_t size, const char* directory,
                                  const char* name)
{
    if (out == nullptr || directory == nullptr || name == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (!name_stays_inside(name)) {
        // The name is checked ahead of the size, so a refused name gives this result even for size
        // 0, where out must not be touched.
        if (size != 0) {
            out[0] = '\0';
        }
        return TARN_E_INVALID_ARGUMENTS;
    }
    return file_path_join(out, size, directory, name);
}
