#pragma once
// KestrovaneAuthorizer: FTP logins against the panel's accounts.
//
// An FTP login name is the panel user name, a point and a server id
// ("bob.12"): it splits at the last point that a digit follows; the digits
// after it are the server id, read as an integer that must lie in
// 1..2^31-1 (leading zeros do not name another server: "bob.007" is
// "bob.7"), and anything after them is ignored. Every question is answered
// from a fresh query on the service's own database (tables `ftp_user`,
// `ftp_user_server`, `server`), so a change in the panel applies to the next
// command of a logged-in connection. An ordinary login works only for a
// server in service on this daemon; the server move's temporary user
// (Global::tempFtpUser with "{ID}" replaced) only for the server its name
// carries, whatever that server's state, and only on the daemon that its
// `move_status` row names as the destination.
//
// Refusals (LoginRefused) carry the message the client sees; any other
// exception is an internal error of the connection. Blocking: the questions
// wait for the database, so the service asks them off its loop, each on a
// thread of its own with a copy of the authorizer; the copies share the
// database, whose statements they run one at a time.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kv {

class KestrovaneDb;

// A refused login; what() is the message for the 530 reply.
struct LoginRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class KestrovaneAuthorizer {
 public:
  struct Account {
    std::string password;  // the stored hash ("" for NULL)
    std::string perms;     // the permission letters ("" for NULL)
  };
  // Where a login lives.
  struct Home {
    std::string user;  // the panel user name
    int svId = 0;
    std::string dir;   // the server's directory name below the servers directory
    std::string home;  // the root of the login's file system
  };

  explicit KestrovaneAuthorizer(std::string serversPath) : serversPath_(std::move(serversPath)) {}

  // The database the queries run on; set when the service starts serving.
  void setDb(std::shared_ptr<KestrovaneDb> db) { db_ = std::move(db); }
  const std::shared_ptr<KestrovaneDb>& db() const { return db_; }
  const std::string& serversPath() const { return serversPath_; }

  // (user name, server id), or none when the login name does not split or
  // its server id is out of range.
  static std::optional<std::pair<std::string, int>> decodeUsername(const std::string& name);

  // The account row of a login name, or none.
  std::optional<Account> getPwPerms(const std::string& name) const;
  bool has_user(const std::string& name) const { return !get_perms(name).empty(); }
  // Returns when the password is right; throws LoginRefused otherwise.
  // passwordHash and then checkPassword.
  void validate_authentication(const std::string& name, const std::string& password) const;
  // The stored hash of a login that may log in (its account has a hash and
  // letters); throws LoginRefused otherwise.
  std::string passwordHash(const std::string& name) const;
  // Returns when `password` matches the stored hash `stored` (both as bytes
  // of Global::saveEncode); throws LoginRefused otherwise. No state: any
  // thread (the hash checks run on worker threads).
  static void checkPassword(const std::string& password, const std::string& stored);
  // Throws LoginRefused for an unusable server directory or a failed
  // initialisation; other errors are internal.
  Home get_home_dir(const std::string& name) const;
  static std::string get_msg_login(const std::string&) { return "Login successful"; }
  static std::string get_msg_quit(const std::string&) { return "Goodbye"; }
  bool has_perm(const std::string& name, char letter) const {
    return get_perms(name).find(letter) != std::string::npos;
  }
  std::string get_perms(const std::string& name) const;

 private:
  std::string serversPath_;
  std::shared_ptr<KestrovaneDb> db_;
};

}  // namespace kv
