// libzip is loaded by the first archive that is opened, not at program start:
// it depends on the TLS library's crypto part (for encrypted archives), which
// a daemon that reads no archive should never map (together with the
// database client's share, about 2 MB of resident pages and a millisecond of
// every start). The functions below carry libzip's own names and signatures
// (the compiler checks them against <zip.h>), so the zip reader calls the
// library as usual; each forwards to libzip's function, looked up once.
// kv_archive therefore takes only libzip's headers at build time. Loading is
// thread-safe (base/runtime_library.h); a library that cannot be loaded makes
// the call throw OsError, and the next call tries again.
//
// A function the zip reader starts to use needs its line below (the link
// fails until it has one).

#include <zip.h>

#include <string>

#include "base/errors.h"
#include "base/runtime_library.h"

namespace kv {
namespace {

// The library of the package the build uses (libzip4).
constinit RuntimeLibrary libzip("libzip.so.4", "zip library", throwAs<OsError>);

}  // namespace
}  // namespace kv

// libzip's function `name`, looked up on the first call.
#define KV_LIBZIP(name) KV_RUNTIME_FUNCTION(kv::libzip, name)

extern "C" {

zip_t* zip_fdopen(int fd, int flags, int* errorp) {
  return KV_LIBZIP(zip_fdopen)(fd, flags, errorp);
}
void zip_discard(zip_t* archive) {
  KV_LIBZIP(zip_discard)(archive);
}
zip_int64_t zip_name_locate(zip_t* archive, const char* name, zip_flags_t flags) {
  return KV_LIBZIP(zip_name_locate)(archive, name, flags);
}
zip_file_t* zip_fopen_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return KV_LIBZIP(zip_fopen_index)(archive, index, flags);
}
zip_int64_t zip_fread(zip_file_t* file, void* buf, zip_uint64_t nbytes) {
  return KV_LIBZIP(zip_fread)(file, buf, nbytes);
}
int zip_fclose(zip_file_t* file) {
  return KV_LIBZIP(zip_fclose)(file);
}
const char* zip_strerror(zip_t* archive) {
  return KV_LIBZIP(zip_strerror)(archive);
}
const char* zip_file_strerror(zip_file_t* file) {
  return KV_LIBZIP(zip_file_strerror)(file);
}
void zip_error_init_with_code(zip_error_t* error, int code) {
  KV_LIBZIP(zip_error_init_with_code)(error, code);
}
const char* zip_error_strerror(zip_error_t* error) {
  return KV_LIBZIP(zip_error_strerror)(error);
}
void zip_error_fini(zip_error_t* error) {
  KV_LIBZIP(zip_error_fini)(error);
}
zip_int64_t zip_get_num_entries(zip_t* archive, zip_flags_t flags) {
  return KV_LIBZIP(zip_get_num_entries)(archive, flags);
}
const char* zip_get_name(zip_t* archive, zip_uint64_t index, zip_flags_t flags) {
  return KV_LIBZIP(zip_get_name)(archive, index, flags);
}
int zip_file_get_external_attributes(zip_t* archive, zip_uint64_t index, zip_flags_t flags,
                                     zip_uint8_t* opsys, zip_uint32_t* attributes) {
  return KV_LIBZIP(zip_file_get_external_attributes)(archive, index, flags, opsys, attributes);
}

zip_source_t* zip_source_function_create(zip_source_callback fn, void* userdata,
                                         zip_error_t* error) {
  return KV_LIBZIP(zip_source_function_create)(fn, userdata, error);
}
zip_t* zip_open_from_source(zip_source_t* source, int flags, zip_error_t* error) {
  return KV_LIBZIP(zip_open_from_source)(source, flags, error);
}
void zip_source_free(zip_source_t* source) {
  KV_LIBZIP(zip_source_free)(source);
}
zip_int64_t zip_source_seek_compute_offset(zip_uint64_t offset, zip_uint64_t length, void* data,
                                           zip_uint64_t data_length, zip_error_t* error) {
  return KV_LIBZIP(zip_source_seek_compute_offset)(offset, length, data, data_length, error);
}
void zip_error_init(zip_error_t* error) {
  KV_LIBZIP(zip_error_init)(error);
}
void zip_error_set(zip_error_t* error, int ze, int se) {
  KV_LIBZIP(zip_error_set)(error, ze, se);
}
zip_int64_t zip_error_to_data(const zip_error_t* error, void* data, zip_uint64_t length) {
  return KV_LIBZIP(zip_error_to_data)(error, data, length);
}
void zip_stat_init(zip_stat_t* st) {
  KV_LIBZIP(zip_stat_init)(st);
}
int zip_stat_index(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
  return KV_LIBZIP(zip_stat_index)(archive, index, flags, st);
}

}  // extern "C"
