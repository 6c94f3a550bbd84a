// FtpConnection: the listing commands. On the data connection LIST (long
// lines), NLST (names) and MLSD (fact lines); on the control connection STAT
// (the service's status, or with a path its long lines) and MLST (one fact
// line); OPTS chooses the MLST facts and accepts UTF8.

#include <algorithm>
#include <optional>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "services/ftpd/connection.h"
#include "services/ftpd/listing.h"
#include "services/ftpd/server.h"

namespace kv {

// ---------------------------------------------------------------------------
// Listings on the control connection

void FtpConnection::ftp_STAT(const std::string& arg, const std::string&) {
  if (!arg.empty()) return statPath(arg);
  push("211-FTP server status:\r\n");
  push(" Connected to: " + server_.boundHost() + ":" + std::to_string(server_.port()) + "\r\n");
  if (authenticated_)
    push(" Logged in as: " + ftptext::replySafe(username_) + "\r\n");
  else if (username_.empty())
    push(" Waiting for username.\r\n");
  else
    push(" Waiting for password.\r\n");
  respond("211 End of status.");
}

std::unique_ptr<LineSource> FtpConnection::listLines(const std::string& path) {
  const ListingClock& clock = server_.tuning().wallClock;
  if (fs_->isdir(path)) {
    // One directory over the whole listing: its names and then each entry.
    auto dir = fs_->openListed(path);
    std::vector<std::string> names = dir->names();
    std::sort(names.begin(), names.end());
    return format_list(fs_, path, std::move(names), clock, true, std::move(dir));
  }
  fs_->lstat(path);  // only for its error
  const std::string norm = fs::normpath(path, fs::LeadingSlashes::One);
  return format_list(fs_, fs::dirname(norm), {fs::basename(norm)}, clock);
}

void FtpConnection::statPath(const std::string& arg) {
  if (!authenticated_) return respond("530 Log in with USER and PASS first.");
  if (ftptext::badPathBytes(arg))
    return respond("501 can't decode path (server filesystem encoding is " +
                   fs::kv_getfilesystemencoding() + ")");
  const std::string path = fs_->ftp2fs(arg);
  if (!fs_->validpath(path)) return respond(outsideRoot(path));
  if (!hasPerm('l')) return respond("550 Not enough privileges.");
  if (arg.find_first_of("*?[") != std::string::npos) return respond("550 Globbing not supported.");
  // The first line is taken before the first reply line (in multi-user mode
  // the batch status of every entry), so that a failure is one 550 reply.
  std::unique_ptr<LineSource> lines;
  std::optional<std::string> first;
  try {
    lines = listLines(path);
    first = lines->next();
  } catch (const OsError& e) {
    return respond("550 " + ftpReason(e) + ".");
  }
  push("213-Status of \"" + ftptext::replySafe(fs_->fs2ftp(path)) + "\":\r\n");
  if (!first) return respond("213 End of status.");
  push(Global::saveEncode(*first));
  stat_ = std::make_unique<ListingProducer>(std::move(lines));
  pumpStat();
}

void FtpConnection::pumpStat() {
  while (stat_ && out_.size() < kMaxUnsent / 4) {
    std::string chunk;
    try {
      chunk = stat_->more();
    } catch (const std::exception& e) {
      // The lines sent stay sent; the reply is closed so that the
      // connection stays usable.
      log(std::string("STAT listing failed: ") + e.what(), logging::ERROR);
      chunk.clear();
    }
    if (chunk.empty()) {
      stat_.reset();
      respond("213 End of status.");
      break;
    }
    push(chunk);
  }
}

void FtpConnection::ftp_MLST(const std::string&, const std::string& path) {
  const std::string ftpPath = fs_->fs2ftp(path);
  const std::string norm = fs::normpath(path, fs::LeadingSlashes::One);
  const std::string letters = perms_;
  std::string text;
  try {
    auto lines = format_mlsx(fs_, fs::dirname(norm), {fs::basename(norm)}, letters, facts_, false);
    while (auto l = lines->next()) text += *l;
  } catch (const OsError& e) {
    return respond("550 " + ftpReason(e) + ".");
  }
  text = Global::saveDecode(text);
  const std::string facts = text.substr(0, text.find(' '));
  push("250-Listing \"" + ftptext::replySafe(ftpPath) + "\":\r\n");
  push(" " + facts + " " + ftptext::replySafe(ftpPath) + "\r\n");
  respond("250 End MLST.");
}

void FtpConnection::ftp_OPTS(const std::string& arg, const std::string&) {
  const auto blanks = std::count(arg.begin(), arg.end(), ' ');
  if (blanks > 1) return respond("501 Invalid number of arguments.");
  std::string word = arg, value;
  if (blanks == 1) {
    const auto sp = arg.find(' ');
    word = arg.substr(0, sp);
    value = arg.substr(sp + 1);
    if (ftptext::upper(word) == "MLST" && value.find(';') == std::string::npos)
      return respond("501 Invalid argument.");
  }
  if (ftptext::upper(word) == "UTF8") return respond("200 OK");
  if (ftptext::upper(word) != "MLST") return respond("501 Unsupported command \"" + word + "\".");
  std::vector<std::string> chosen;
  std::size_t start = 0;
  for (;;) {
    const auto semi = value.find(';', start);
    std::string piece = value.substr(start, semi == std::string::npos ? semi : semi - start);
    for (char& c : piece)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto& offered = listing::availableFacts();
    if (std::find(offered.begin(), offered.end(), piece) != offered.end()) chosen.push_back(piece);
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  facts_ = std::move(chosen);
  std::string reply = "200 MLST OPTS ";
  for (const auto& f : facts_) reply += f + ";";
  respond(reply);
}

// ---------------------------------------------------------------------------
// Listings on the data connection

void FtpConnection::ftp_LIST(const std::string& arg, const std::string& path) {
  // Options of "ls" that clients send name the current directory; any
  // other argument is a path, also one that starts with "-".
  std::string target = path;
  const std::string opt = ftptext::upper(arg);
  if (opt == "-A" || opt == "-L" || opt == "-AL" || opt == "-LA") target = fs_->ftp2fs("");
  auto lines = listLines(target);
  push_dtp_data(std::make_unique<ListingProducer>(std::move(lines)), nullptr, "LIST");
}

void FtpConnection::ftp_NLST(const std::string&, const std::string& path) {
  std::vector<std::string> names;
  if (fs_->isdir(path)) {
    names = fs_->listdir(path);
  } else {
    fs_->lstat(path);  // only for its error
    names.push_back(fs::basename(fs::normpath(path, fs::LeadingSlashes::One)));
  }
  std::sort(names.begin(), names.end());
  std::string block;
  for (const auto& n : names) {
    block += listing::displayName(n);
    block += "\r\n";
  }
  push_dtp_data(Global::saveEncode(block), nullptr, "NLST");
}

void FtpConnection::ftp_MLSD(const std::string&, const std::string& path) {
  if (!fs_->isdir(path)) return respond("501 No such directory.");
  auto dir = fs_->openListed(path);
  std::vector<std::string> names = dir->names();
  const std::string letters = perms_;
  push_dtp_data(std::make_unique<ListingProducer>(format_mlsx(fs_, path, std::move(names), letters,
                                                              facts_, true, std::move(dir))),
                nullptr, "MLSD");
}

}  // namespace kv
