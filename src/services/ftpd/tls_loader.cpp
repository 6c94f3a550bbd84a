// The TLS library is loaded by its first user (the FTPS context), not at
// program start: a daemon or FTP process with FTPS off never maps libssl or
// libcrypto (about 1.7 MB of resident pages). The functions below carry the
// library's own names and signatures (the compiler checks them against the
// OpenSSL headers), so the TLS code calls the library as usual; each
// forwards to the library's function, looked up once. kv_ftpd takes only the
// headers at build time. A library that cannot be loaded makes the call
// throw TlsUnavailable; the next call tries again.
//
// A function the TLS code starts to use needs its line below (the link
// fails until it has one).

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <string>

#include "base/runtime_library.h"
#include "services/ftpd/tls.h"

namespace kv {
namespace {

// The library of the package the build uses (libssl3); it brings libcrypto.
constinit RuntimeLibrary libssl("libssl.so.3", "TLS library", throwAs<TlsUnavailable>);

}  // namespace
}  // namespace kv

// The library's function `name`, looked up on the first call.
#define KV_TLS(name) KV_RUNTIME_FUNCTION(kv::libssl, name)

extern "C" {

// --- digests (the server move's SHA-256 of its pack, libcrypto's code for
// the processor's own instructions) ---
EVP_MD_CTX* EVP_MD_CTX_new(void) {
  return KV_TLS(EVP_MD_CTX_new)();
}
void EVP_MD_CTX_free(EVP_MD_CTX* ctx) {
  KV_TLS(EVP_MD_CTX_free)(ctx);
}
const EVP_MD* EVP_sha256(void) {
  return KV_TLS(EVP_sha256)();
}
int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
  return KV_TLS(EVP_DigestInit_ex)(ctx, type, impl);
}
int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* d, size_t cnt) {
  return KV_TLS(EVP_DigestUpdate)(ctx, d, cnt);
}
int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* s) {
  return KV_TLS(EVP_DigestFinal_ex)(ctx, md, s);
}

// --- contexts ---
const SSL_METHOD* TLS_server_method(void) {
  return KV_TLS(TLS_server_method)();
}
const SSL_METHOD* TLS_client_method(void) {
  return KV_TLS(TLS_client_method)();
}
SSL_CTX* SSL_CTX_new(const SSL_METHOD* meth) {
  return KV_TLS(SSL_CTX_new)(meth);
}
void SSL_CTX_free(SSL_CTX* ctx) {
  KV_TLS(SSL_CTX_free)(ctx);
}
uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) {
  return KV_TLS(SSL_CTX_set_options)(ctx, op);
}
long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
  return KV_TLS(SSL_CTX_ctrl)(ctx, cmd, larg, parg);
}
void SSL_CTX_set_security_level(SSL_CTX* ctx, int level) {
  KV_TLS(SSL_CTX_set_security_level)(ctx, level);
}
int SSL_CTX_use_certificate_chain_file(SSL_CTX* ctx, const char* file) {
  return KV_TLS(SSL_CTX_use_certificate_chain_file)(ctx, file);
}
int SSL_CTX_use_PrivateKey_file(SSL_CTX* ctx, const char* file, int type) {
  return KV_TLS(SSL_CTX_use_PrivateKey_file)(ctx, file, type);
}
int SSL_CTX_check_private_key(const SSL_CTX* ctx) {
  return KV_TLS(SSL_CTX_check_private_key)(ctx);
}
int SSL_CTX_set_session_id_context(SSL_CTX* ctx, const unsigned char* sid_ctx,
                                   unsigned int sid_ctx_len) {
  return KV_TLS(SSL_CTX_set_session_id_context)(ctx, sid_ctx, sid_ctx_len);
}
int SSL_CTX_set_cipher_list(SSL_CTX* ctx, const char* str) {
  return KV_TLS(SSL_CTX_set_cipher_list)(ctx, str);
}
void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
  KV_TLS(SSL_CTX_set_verify)(ctx, mode, callback);
}
long SSL_CTX_set_timeout(SSL_CTX* ctx, long t) {
  return KV_TLS(SSL_CTX_set_timeout)(ctx, t);
}
int SSL_CTX_set_session_ticket_cb(SSL_CTX* ctx, SSL_CTX_generate_session_ticket_fn gen_cb,
                                  SSL_CTX_decrypt_session_ticket_fn dec_cb, void* arg) {
  return KV_TLS(SSL_CTX_set_session_ticket_cb)(ctx, gen_cb, dec_cb, arg);
}

// --- connections ---
SSL* SSL_new(SSL_CTX* ctx) {
  return KV_TLS(SSL_new)(ctx);
}
void SSL_free(SSL* ssl) {
  KV_TLS(SSL_free)(ssl);
}
void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) {
  KV_TLS(SSL_set_bio)(s, rbio, wbio);
}
void SSL_set_accept_state(SSL* s) {
  KV_TLS(SSL_set_accept_state)(s);
}
void SSL_set_connect_state(SSL* s) {
  KV_TLS(SSL_set_connect_state)(s);
}
int SSL_set_num_tickets(SSL* s, size_t num_tickets) {
  return KV_TLS(SSL_set_num_tickets)(s, num_tickets);
}
int SSL_do_handshake(SSL* s) {
  return KV_TLS(SSL_do_handshake)(s);
}
int SSL_read(SSL* ssl, void* buf, int num) {
  return KV_TLS(SSL_read)(ssl, buf, num);
}
int SSL_write(SSL* ssl, const void* buf, int num) {
  return KV_TLS(SSL_write)(ssl, buf, num);
}
int SSL_get_error(const SSL* s, int ret_code) {
  return KV_TLS(SSL_get_error)(s, ret_code);
}
int SSL_shutdown(SSL* s) {
  return KV_TLS(SSL_shutdown)(s);
}
int SSL_get_shutdown(const SSL* ssl) {
  return KV_TLS(SSL_get_shutdown)(ssl);
}
int SSL_is_init_finished(const SSL* s) {
  return KV_TLS(SSL_is_init_finished)(s);
}
int SSL_session_reused(const SSL* s) {
  return KV_TLS(SSL_session_reused)(s);
}
const char* SSL_get_version(const SSL* s) {
  return KV_TLS(SSL_get_version)(s);
}
SSL_SESSION* SSL_get1_session(SSL* ssl) {
  return KV_TLS(SSL_get1_session)(ssl);
}
int SSL_set_session(SSL* to, SSL_SESSION* session) {
  return KV_TLS(SSL_set_session)(to, session);
}
void SSL_SESSION_free(SSL_SESSION* ses) {
  KV_TLS(SSL_SESSION_free)(ses);
}
SSL_SESSION* SSL_SESSION_dup(const SSL_SESSION* src) {
  return KV_TLS(SSL_SESSION_dup)(src);
}
SSL_SESSION* SSL_get_session(const SSL* ssl) {
  return KV_TLS(SSL_get_session)(ssl);
}
int SSL_SESSION_set1_ticket_appdata(SSL_SESSION* ss, const void* data, size_t len) {
  return KV_TLS(SSL_SESSION_set1_ticket_appdata)(ss, data, len);
}
int SSL_SESSION_get0_ticket_appdata(SSL_SESSION* ss, void** data, size_t* len) {
  return KV_TLS(SSL_SESSION_get0_ticket_appdata)(ss, data, len);
}
int SSL_set_ex_data(SSL* ssl, int idx, void* data) {
  return KV_TLS(SSL_set_ex_data)(ssl, idx, data);
}
void* SSL_get_ex_data(const SSL* ssl, int idx) {
  return KV_TLS(SSL_get_ex_data)(ssl, idx);
}

// --- memory buffers ---
const BIO_METHOD* BIO_s_mem(void) {
  return KV_TLS(BIO_s_mem)();
}
BIO* BIO_new(const BIO_METHOD* type) {
  return KV_TLS(BIO_new)(type);
}
int BIO_free(BIO* a) {
  return KV_TLS(BIO_free)(a);
}
int BIO_read(BIO* b, void* data, int dlen) {
  return KV_TLS(BIO_read)(b, data, dlen);
}
int BIO_write(BIO* b, const void* data, int dlen) {
  return KV_TLS(BIO_write)(b, data, dlen);
}
long BIO_ctrl(BIO* bp, int cmd, long larg, void* parg) {
  return KV_TLS(BIO_ctrl)(bp, cmd, larg, parg);
}
size_t BIO_ctrl_pending(BIO* b) {
  return KV_TLS(BIO_ctrl_pending)(b);
}

// --- errors ---
unsigned long ERR_get_error(void) {
  return KV_TLS(ERR_get_error)();
}
void ERR_error_string_n(unsigned long e, char* buf, size_t len) {
  KV_TLS(ERR_error_string_n)(e, buf, len);
}
const char* ERR_reason_error_string(unsigned long e) {
  return KV_TLS(ERR_reason_error_string)(e);
}
void ERR_clear_error(void) {
  KV_TLS(ERR_clear_error)();
}

}  // extern "C"
