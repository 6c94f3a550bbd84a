/*
 * Reads zip archives through libzip, from a file or from a caller's ReadAt function, and turns
 * libzip's error results into OsError. The constructors leave an open read-only handle in zip_,
 * which members, readMember and openMember then work on. With ReadAt, libzip fetches its bytes by
 * calling Source::call, at the opening and again while members are read, so source_ has to live as
 * long as zip_. The name checks and unpackedSize need no open archive and only report; acting on
 * the answer is the caller's part.
 */
#include "archive/ziparchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <memory>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/regex.h"
#include "base/unique_fd.h"

namespace kv {

namespace {

std::string zipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  // The text belongs to err, so it is copied before zip_error_fini frees it.
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// The state behind a libzip source that reads through a ReadAt function.
struct ZipArchive::Source {
  Source(ReadAt r, std::uint64_t s) : read(std::move(r)), size(s) { zip_error_init(&error); }
  ~Source() { zip_error_fini(&error); }
  // libzip keeps the plain address of this object as its callback argument, so it must stay in one
  // place; moving a ZipArchive moves only the pointer to it.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // libzip's callback: a seekable, read-only source. The reader's errors
  // cannot cross libzip's C frames, so they are kept here for the throw.
  static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    Source& s = *static_cast<Source*>(self);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s.offset = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        if (s.offset >= s.size) return 0;
        // The smallest of the buffer, the bytes left and what the signed return value can hold: at
        // offset 90 of 100, a request for 4096 becomes 10.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
            {len, s.size - s.offset, std::numeric_limits<zip_int64_t>::max()}));
        std::size_t got = 0;
        try {
          // A reader that reports more than it was asked for is cut to want, which keeps offset
          // from passing size. Fewer bytes are fine, as libzip gets the real count.
          got = std::min(s.read(s.offset, static_cast<char*>(data), want), want);
        } catch (const std::exception& e) {
          s.failure = e.what();
          zip_error_set(&s.error, ZIP_ER_READ, EIO);
          return -1;
        }
        s.offset += got;
        return static_cast<zip_int64_t>(got);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        // Yields null, with the error set, when libzip's buffer is too small for the struct.
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s.error);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = s.size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s.error, data, len);
      case ZIP_SOURCE_SEEK: {
        // Handles the start, current and end forms of a seek, and gives -1 with the error set for
        // a target outside 0 to size.
        const zip_int64_t to =
            zip_source_seek_compute_offset(s.offset, s.size, data, len, &s.error);
        if (to < 0) return -1;
        s.offset = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s.offset);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        // An empty file is no archive, as for a file opened by its path.
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // libzip puts the ACCEPT_EMPTY question only to a source that lists it here; without it,
        // empty input would open as an archive with no members.
        return ZIP_SOURCE_SUPPORTS_SEEKABLE |
               ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ACCEPT_EMPTY);
      default:
        zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  ReadAt read;
  std::uint64_t size;
  std::uint64_t offset = 0;
  zip_error_t error;
  std::string failure;  // the reader's own error text
};

// Discarding closes the archive without writing anything back, which suits a handle that is only
// read.
void ZipArchive::Closer::operator()(zip* z) const {
  zip_discard(z);
}

ZipArchive::ZipArchive(const std::string& path, Open how)
    : ZipArchive(fs::dirname(path).empty() ? "." : fs::dirname(path), fs::basename(path), how) {
  // The delegated constructor stored the joined path; this puts back the caller's own spelling.
  path_ = path;
}

ZipArchive::ZipArchive(const std::string& dir, const std::string& rel, Open how)
    : path_(fs::join(dir, rel)) {
  blocking::mayBlock("the opening of an archive", blocking::Kind::Archive);
  UniqueFd fd = openBeneath(dir, rel, O_RDONLY);
  int code = 0;
  // Open::Checked adds libzip's stricter consistency checks, which make the opening fail on an
  // archive whose records disagree. On failure the descriptor is still ours, and fd closes it as
  // the exception leaves.
  zip_t* z =
      zip_fdopen(fd.get(), how == Open::Checked ? ZIP_RDONLY | ZIP_CHECKCONS : ZIP_RDONLY, &code);
  if (!z) throw OsError(zipErrorText(code));
  fd.release();  // the archive owns it now
  zip_.reset(z);
}

ZipArchive::ZipArchive(std::string name, std::uint64_t size, ReadAt read, Open how)
    : path_(std::move(name)), source_(std::make_unique<Source>(std::move(read), size)) {
  blocking::mayBlock("the opening of an archive", blocking::Kind::Archive);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_function_create(&Source::call, source_.get(), &err);
  if (!src) {
    const std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    throw OsError(text);
  }
  zip_t* z = zip_open_from_source(
      src, how == Open::Checked ? ZIP_RDONLY | ZIP_CHECKCONS : ZIP_RDONLY, &err);
  if (!z) {
    // A failed open leaves the source with the caller, while a successful one hands it to the
    // archive, so it is freed on this path only.
    zip_source_free(src);
    // The reader's own message says more than libzip's general read error, so it wins when there
    // is one.
    const std::string text = source_->failure.empty() ? zip_error_strerror(&err) : source_->failure;
    zip_error_fini(&err);
    throw OsError(text);
  }
  zip_error_fini(&err);
  zip_.reset(z);
}

ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    // The archive goes before the source it reads through.
    zip_.reset();
    source_ = std::move(other.source_);
    zip_ = std::move(other.zip_);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::string ZipArchive::readMember(const std::string& name, std::size_t maxBytes) const {
  const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
  if (index < 0) throw OsError("There is no item named '" + name + "' in the archive");
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) throw OsError(zip_strerror(zip_.get()));
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) throw OsError(zip_file_strerror(file.get()));
    if (n == 0) break;
    // Tested before the append and on the bytes really unpacked, not on the size the archive
    // states, so data never grows past maxBytes. A member of exactly maxBytes is still returned.
    if (data.size() + static_cast<std::size_t>(n) > maxBytes)
      throw OsError("Member '" + name + "' is larger than " + std::to_string(maxBytes) + " bytes");
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

void ZipArchive::MemberStream::Closer::operator()(zip_file* f) const {
  zip_fclose(f);
}

ZipArchive::MemberStream::MemberStream(std::unique_ptr<zip_file, Closer> file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {}
ZipArchive::MemberStream::~MemberStream() = default;
ZipArchive::MemberStream::MemberStream(MemberStream&&) noexcept = default;
ZipArchive::MemberStream& ZipArchive::MemberStream::operator=(MemberStream&&) noexcept = default;

std::size_t ZipArchive::MemberStream::read(char* buf, std::size_t n) {
  // A result of 0 means the end of the member, unless the caller asked for 0 bytes.
  if (n == 0) return 0;
  const zip_int64_t got = zip_fread(file_.get(), buf, n);
  if (got < 0) throw OsError(name_ + ": " + zip_file_strerror(file_.get()));
  return static_cast<std::size_t>(got);
}

ZipArchive::MemberStream ZipArchive::openMember(std::uint64_t index) const {
  zip_file_t* f = zip_fopen_index(zip_.get(), index, 0);
  if (!f) throw OsError(zip_strerror(zip_.get()));
  // The name only serves the stream's error messages, so a missing one becomes empty text instead
  // of a failure.
  const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW);
  return MemberStream(std::unique_ptr<zip_file, MemberStream::Closer>(f), name ? name : "");
}

std::optional<ZipArchive::MemberStream> ZipArchive::openMember(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
  if (index < 0) return std::nullopt;
  return openMember(static_cast<std::uint64_t>(index));
}

// Catches a leading slash or "../" and a "/../" further in, with backslashes counted as separators
// too. A closing "a/.." is not matched here but by refusedName.
bool ZipArchive::escapingName(std::string_view name) {
  static const Regex leading(R"(^(\.\.[\\/]|[\\/]))");
  static const Regex inner(R"([\\/]\.\.[\\/])");
  return leading.test(name) || inner.test(name);
}

// Stricter than escapingName: it also refuses a "." or ".." component in any place, such as
// "a/./b" or "a/..", while "..." and ".hidden" pass.
bool ZipArchive::refusedName(std::string_view name) {
  static const Regex dots(R"((^|\/)\.{1,2}(\/|$))");
  return (!name.empty() && name.front() == '/') || dots.test(name) || escapingName(name);
}

std::vector<ZipArchive::Member> ZipArchive::members() const {
  const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  if (n < 0) throw OsError(zip_strerror(zip_.get()));
  std::vector<Member> out;
  out.reserve(static_cast<std::size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW);
    if (!name) throw OsError(zip_strerror(zip_.get()));
    Member m;
    m.name = name;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip_.get(), index, 0, &system, &attributes) < 0)
      throw OsError(zip_strerror(zip_.get()));
    if (system == ZIP_OPSYS_UNIX) {
      // Archives made on Unix keep the file mode in the upper 16 bits: 0xA1FF0000 gives 0xA1FF,
      // octal 120777, a symbolic link. For other systems these bits mean something else, so isLink
      // is not set from them.
      const auto mode = static_cast<mode_t>(attributes >> 16);
      m.isLink = S_ISLNK(mode);
      m.isDir = S_ISDIR(mode);
    }
    if (!m.name.empty() && m.name.back() == '/') m.isDir = true;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip_.get(), index, 0, &st) < 0) throw OsError(zip_strerror(zip_.get()));
    // This is the size the archive states, not a measured one.
    if (st.valid & ZIP_STAT_SIZE) m.size = st.size;
    out.push_back(std::move(m));
  }
  return out;
}

// Answers without building the member list, so a count limit can be applied before members()
// allocates for each entry.
std::uint64_t ZipArchive::memberCount() const {
  const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  if (n < 0) throw OsError(zip_strerror(zip_.get()));
  return static_cast<std::uint64_t>(n);
}

std::uint64_t ZipArchive::unpackedSize(const std::vector<Member>& members) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  for (const Member& m : members) {
    // Compares against the room left, since adding first could wrap: with sum at kMax - 5, a
    // member of 10 bytes would give 4, which passes any limit. The total sticks at kMax instead.
    if (m.size > kMax - sum) return kMax;
    sum += m.size;
  }
  return sum;
}

}  // namespace kv
