// The daemon's own row in table `daemon` and its token. The row tells the
// panel and the other daemons where this daemon's control port and FTP
// service are and which token the login handshake is built on.

#include <md5.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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
  // libmd rather than the TLS library, which an idle daemon never needs.
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, rnd, sizeof rnd);
  MD5Update(&ctx, reinterpret_cast<const std::uint8_t*>(pid.data()), pid.size());
  std::uint8_t md[MD5_DIGEST_LENGTH];
  MD5Final(md, &ctx);
  std::string hex;
  char two[3];
  for (std::uint8_t b : md) {
    std::snprintf(two, sizeof two, "%02x", b);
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
