#pragma once
// FtpProducer: a source of bytes for a data connection, pulled as the socket
// drains, so a listing or a file is never held whole. Every output that goes
// to a data connection (file contents, LIST, NLST and MLSD listings) is
// handed to the control connection's `push_dtp_data` either as a whole block
// or as a producer.
//
// FTP thread only.

#include <stdexcept>
#include <string>

namespace kv {

class FtpProducer {
 public:
  virtual ~FtpProducer() = default;
  // The next chunk of bytes; an empty chunk ends the output. A failure is
  // reported by throwing std::system_error (its text ends the transfer).
  virtual std::string more() = 0;
};

// A producer that cannot go on for a reason outside the client's file (a
// listing whose user agent request failed as a whole): the transfer ends
// as an internal error, and the text is logged as an error, not as a bug.
class ProducerFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kv
