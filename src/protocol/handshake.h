#pragma once
// The login handshake of the control protocol, both sides.
//
// A peer logs in on every new connection with three lines:
//   peer:   "auth <auth code>"             (auth code cut from the daemon token)
//   daemon: " token :<conn token> :sign :<sign>"  then ">OK - token sent"
//   peer:   "codeword: <base64 of the codeword>"
//   daemon: ">OK - client authorized - welcome"  or a failure status line
//
// The password never travels. Both sides know the daemon token (the panel and
// other daemons read it from the daemon's database row) and the shared
// password. With H1 = sha1(password) and PWHASH = sha1(H1), the codeword for
// one connection is xor_str(sha1(connToken + PWHASH), H1); the daemon accepts
// it when sha1(xor_str(codeword, K)) == PWHASH.
//
// The pure functions below serve the daemon's own client too (logging in to
// another daemon during a server move); `LoginState` is the daemon's
// per-connection side and knows nothing about sockets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::handshake {

// SHA-1 of the bytes of `s`, as 40 lower-case hexadecimal characters.
std::string sha1(std::string_view s);

// Byte i of the result is data[i] ^ key[i % key.size()]; an empty key gives
// an empty result.
std::string xor_str(std::string_view data, std::string_view key);

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64Encode(std::string_view bytes);

// Strict Base64 decoding: the length must be a multiple of 4, "=" may only
// close the text (at most two of them), and the bits that padding drops must
// be zero. Anything else gives nullopt.
std::optional<std::string> base64Decode(std::string_view text);

// Pieces of the daemon token ("<id>_<32 hex digits>"): the auth code is the
// 12 characters at offsets 2..13, the sign the 12 at offsets 16..27 (fixed
// offsets, whatever the length of the id). A short token gives what is there.
std::string authCode(std::string_view daemonToken);
std::string tokenSign(std::string_view daemonToken);

// "auth <auth code>": the line a peer sends first.
std::string authLine(std::string_view daemonToken);

// The text of the daemon's token line (without the leading space of a data
// line): "token :<connToken> :sign :<sign>".
std::string tokenLineText(std::string_view connToken, std::string_view sign);

// 32 bits from the operating system's cryptographic source, in decimal
// without leading zeros. Throws OsError if the source fails.
std::string drawConnectionToken();

// PWHASH = sha1(sha1(password)).
std::string passwordHash(std::string_view password);

// The 40-byte codeword for one connection token (client side).
std::string codeword(std::string_view connToken, std::string_view password);

// "codeword: <base64 of the codeword>" (client side, without LF).
std::string codewordLine(std::string_view connToken, std::string_view password);

// Daemon side: does the decoded codeword prove knowledge of the password
// whose PWHASH is given, for this connection token?
bool checkCodeword(std::string_view decoded, std::string_view connToken, std::string_view pwHash);

// Client side: the two values of a token line as received (a data line, so
// it starts with white space). nullopt when the line is no token line.
struct TokenLine {
  std::string connToken;  // decimal digits, or "=" once logged in
  std::string sign;
};
std::optional<TokenLine> parseTokenLine(std::string_view line);

// Client side: a login reply grants the login when it begins with ">OK".
bool loginAccepted(std::string_view statusLine);

// The daemon's state of the handshake on one connection.
class LoginState {
 public:
  // What a handshake test made of one received line.
  enum class Outcome {
    NotHandshake,     // logged in and not an auth line: a command
    TokenSent,        // exact auth line: send the token line, then ack "token sent"
    InvalidAuthCode,  // begins with "auth" but is not the auth line
    NotAuthorized,    // not logged in and no codeword line
    Incorrect,        // a codeword line that failed (also bad Base64)
    Welcome,          // a codeword line that was accepted; now logged in
  };

  // `daemonToken` is the daemon token at creation (fixes the auth line);
  // `password` is hashed once here, so a later change of the setting does not
  // reach this connection. An empty password accepts no codeword at all. The
  // connection token is drawn here unless given.
  LoginState(std::string_view daemonToken, std::string_view password,
             std::optional<std::string> connToken = std::nullopt);

  // Runs the handshake tests on one decoded line, in order: exact auth line,
  // other "auth..." line, and (while not logged in) the codeword step.
  Outcome onLine(std::string_view line);

  bool authed() const { return authed_; }
  const std::string& connToken() const { return connToken_; }
  const std::string& pwHash() const { return pwHash_; }
  const std::string& authStr() const { return authStr_; }
  bool hasPassword() const { return hasPassword_; }
  // Failed codeword lines on this connection so far.
  int failedCodewords() const { return failed_; }

  // The token line text to send, with the sign of the current daemon token;
  // it carries "=" instead of the connection token once logged in.
  std::string tokenLine(std::string_view currentDaemonToken) const;

  // Reply texts of the status lines.
  static constexpr std::string_view kTokenSent = "token sent";
  static constexpr std::string_view kInvalidAuthCode = "invalid auth code";
  static constexpr std::string_view kNotAuthorized = "client not authorized";
  static constexpr std::string_view kIncorrect = "incorrect authorization";
  static constexpr std::string_view kWelcome = "client authorized - welcome";

 private:
  std::string connToken_;
  std::string pwHash_;
  std::string authStr_;
  bool hasPassword_;
  bool authed_ = false;
  int failed_ = 0;
};

// The Base64 text of a line "codeword: <text>" when the whole line has that
// form (one or more characters of [A-Za-z0-9+/=] up to the end), else nullopt.
std::optional<std::string_view> matchCodewordLine(std::string_view line);

}  // namespace kv::handshake
