// Generic files and the file search. The generic-file exports are declared in tarn/tarn_files.h;
// this header adds the directory search and the path joins that the library's modules use
// directly (plain functions, not services).
#pragma once

#include "tarn/tarn_files.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>

// Hands what the writes of an open generic file left in its buffer to the system, so that a
// reader of the file (or whoever reads it after the process ends abruptly) sees it. 0, or -1 for
// a null file or a failed write.
std::int32_t generic_file_flush(TARN_GENERIC_FILE* file);

// ---------------------------------------------------------------------------------------------
// File search: one directory's entries, one at a time.

struct TARN_FILE_FIND;

// An iterator over the entries of `directory` (allocated with malloc, freed by TarnFileFindClose).
// Nothing is read yet. Null for a null path or when memory runs out.
TARN_FILE_FIND* TarnFileFindOpen(const char* directory);

// The name of the next entry, or null when there is none (also for a directory that cannot be
// opened, and for every call after that). The text lives inside the iterator and stays valid until
// the next call. When `is_directory` is given it receives 1 for a directory and 0 otherwise.
// "." and ".." are returned like every other entry, in the order the file system gives.
// A symbolic link is reported with 0, whatever it points to: a caller that descends into entries
// flagged as directories therefore never follows a link, and a link loop cannot trap it.
const char* TarnFileFindNext(TARN_FILE_FIND* find, std::uint8_t* is_directory);

// Closes the search and frees the iterator; null is ignored.
void TarnFileFindClose(TARN_FILE_FIND* find);

// ---------------------------------------------------------------------------------------------
// Path joins

// Writes directory + "/" + name into `out` (size bytes, terminator included). The separator is
// added only when the directory is not empty and does not end with "/" already; an empty
// directory gives the name alone. Results: 0; 0x8015 for a null argument; 0x8027 when the joined
// path and its terminator do not fit (out then holds the empty string).
TARN_RESULT file_path_join(char* out, std::size_t size, const char* directory, const char* name);

// The same for a name that comes from outside (a configuration file, a remote peer): the name may
// not leave the directory, so an absolute name or one with a ".." component gives 0x8002 (out then
// holds the empty string); otherwise as file_path_join.
TARN_RESULT file_path_join_inside(char* out, std::size_t size, const char* directory,
                                  const char* name);
