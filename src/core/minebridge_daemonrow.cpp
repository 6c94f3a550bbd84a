// The daemon's own row in table `daemon` and its token. The row tells the
// panel and the other daemons where this daemon's control port and FTP
// service are and which token the login handshake is built on.

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/sys.h"
#include "core/minebridge.h"
#include "db/kvdb.h"

namespace kv {

std::string MinecraftBridge::makeToken(int daemonId) {
  unsigned char rnd[20];
  sys::randomBytes(rnd, sizeof rnd);
  std::string pid = std::to_string(::getpid());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) throw std::runtime_error("MD5 context");
  bool ok = EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, rnd, sizeof rnd) == 1 &&
            EVP_DigestUpdate(ctx, pid.data(), pid.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, md, &mdLen) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) throw std::runtime_error("MD5 digest failed");
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < mdLen; ++i) {
    std::snprintf(two, sizeof two, "%02x", md[i]);
    hex += two;
  }
  return std::to_string(daemonId) + "_" + hex;
}

void MinecraftBridge::insert() {
  if (!Global::token || Global::token->empty()) Global::token = makeToken(Global::id);
  const std::string& token = *Global::token;
  std::weak_ptr<int> alive = life_;
  Global::db->execCb(
      "replace into `daemon` (`id`,`name`,`ip`,`port`,`token`,`memory`,`ftp_ip`,`ftp_port`) "
      "values(?,?,?,?,?,?,?,?)",
      {Value(Global::id), Value(Global::name), Value(Global::externalIp), Value(Global::port),
       Value(token), Value(Global::memory), Value(Global::ftpExternalIp), Value(Global::ftpPort)},
      nullptr, [this, alive](KestrovaneCursor*, DbContext&) {
        if (!alive.expired()) cbInsertError();
      });
  Global::db->execCb("delete from `daemon` where `token`=? and `id`!=?",
                     {Value(token), Value(Global::id)});
}

void MinecraftBridge::cbInsertError() {
  warn("Setting daemon info failed, please update your database.");
  // A table without the memory and FTP columns still gets the rest.
  Global::db->execCb("replace into `daemon` (`id`,`name`,`ip`,`port`,`token`) values(?,?,?,?,?)",
                     {Value(Global::id), Value(Global::name), Value(Global::externalIp),
                      Value(Global::port), Value(Global::token.value_or(""))});
}

void MinecraftBridge::check() {
  insert();
}

}  // namespace kv
