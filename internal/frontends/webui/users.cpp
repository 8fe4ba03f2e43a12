/*
 * Stores web accounts as name:hash lines in a text file, and checks passwords against the hashes
 * through a cache. A change takes the lock file first, then reads the whole file into a sorted
 * map, edits the map and writes everything back; reading before locking would let two writers
 * overwrite each other's work. Reads first check who owns and may write the directory. The Users
 * methods all start with RefreshLocked under mu_, which compares the file's stat data with that of
 * the last read and parses the file again only when they differ.
 */
#include "webui/users.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "files/files.h"
#include "msg/msg.h"
#include "quote/quote.h"
#include "strs/strs.h"
#include "sys/fd.h"
#include "webui/b64.h"

namespace kelbo::webui {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
// Used for new hashes only. The count is stored in each hash, so hashes made with another count
// still check after this number changes, provided it lies between the two bounds below.
constexpr int kIterations = 600000;
constexpr int64_t kMinIterations = 10000;
// Caps the work one line of the file can demand of a login, and keeps the count within int, to
// which Derive narrows it.
constexpr int64_t kMaxIterations = 10000000;
constexpr size_t kMaxLine = 64 * 1024;

// What the name check and SetUser tell the operator.
constexpr std::string_view kBadName = msg::kImeKorisnikaSlovaCifre;
constexpr std::string_view kShortPassword = msg::kLozinkaMoraImatiBar;

// Returns len bytes of PBKDF2-HMAC-SHA256 output, or nothing when OpenSSL reports a failure, so
// callers never compare or store the zero-filled buffer.
std::optional<std::string> Derive(std::string_view password, std::string_view salt, int64_t iterations, size_t len) {
  std::string out(len, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(len),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return std::nullopt;
  }
  return out;
}

Result<void> WriteUsers(const std::string& path, const UserMap& users) {
  std::string text = "# kelbo web korisnici — menja se komandom `kelbo web-user`\n";
  // Only the map is written: comments and lines that ReadUsers skipped are gone after the next
  // change.
  for (const auto& [name, hash] : users) text += name + ":" + hash + "\n";  // the map is in byte order
  return files::WriteAtomic(path, text, {.mode = 0600, .temp_path = path + ".tmp"});
}

// Holds the users file's lock file (path + ".lock") until the descriptor
// is closed, its directory made first (mode 0755). Every read-change-write
// of the file runs under it, so concurrent changes all stay; a temporary
// file found under it is what a killed writer left, and is removed.
Result<sys::Fd> LockUsers(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A bare "users" has no directory to make, and for "/users" the part before the slash would be
  // an empty name.
  if (slash != std::string::npos && slash > 0) {
    Result<void> d = files::EnsureOwnDir(path.substr(0, slash), 0755);
    if (!d) return Fail(d.error());
  }
  const std::string lock = path + ".lock";
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock after this process closed its own.
  sys::Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd.valid()) return Fail(errs::SysError("open", lock, errno));
  // Blocks until the present holder closes its descriptor or dies; a signal only interrupts the
  // wait, so EINTR tries again.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(errs::SysError("flock", lock, errno));
  }
  // Every writer writes under the lock: whatever temporary is here now
  // belongs to one that died.
  (void)files::RemoveStaleTemps(path + ".tmp", std::chrono::system_clock::now());
  return fd;
}

// The users file's directory, when it exists, must be the program's alone:
// one others may write lets them put a file of accounts in its place.
Result<void> CheckUsersDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "users" gives ".", "/users" gives "/", and "/etc/kelbo/users" gives "/etc/kelbo".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(errs::SysError("stat", dir, errno));
  }
  // 022 is the write bits of group and others: 0755 & 022 is 0 and passes, 0775 leaves 020 and is
  // refused. The sticky bit does not help, as 01777 still leaves 022.
  if (st.st_uid == ::geteuid() && (st.st_mode & 022) == 0) return Ok();
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return Fail(Error(files::kNotOwn, msg::F(msg::kDirektorijumNijeSamo, dir, static_cast<int>(st.st_uid),
                                           std::string(mode), dir, dir)));
}

// The hash of a text no login can give, made on first use.
const std::string& Dummy() {
  static const std::string hash = [] {
    auto h = HashPassword("kelbo: lažna lozinka za nepoznata imena");
    return h ? *h : std::string();
  }();
  return hash;
}

}  // namespace

// The allowed characters leave out the colon, the line break, blanks and "#", so a valid name
// cannot split its line in the users file, start a second one or turn it into a comment.
bool ValidUserName(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

Result<std::string> HashPassword(std::string_view password) {
  auto salt = RandomBytes(16);
  if (!salt) return Fail(salt.error());
  auto key = Derive(password, *salt, kIterations, 32);
  if (!key) return Fail(Error(std::string(msg::kLozinkaNijeObradjena)));
  return fmt::format("{}${}${}${}", kScheme, kIterations, B64(*salt), B64(*key));
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  std::vector<std::string_view> f;
  size_t start = 0;
  // Splits at each "$" and keeps empty fields, so a trailing "$" counts as one more field and
  // fails the test for four.
  for (;;) {
    const size_t d = hash.find('$', start);
    f.push_back(hash.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (f.size() != 4 || f[0] != kScheme) return false;
  int64_t iterations = 0;
  const auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), iterations);
  // The number must fill its whole field: "10000x" stops before the end, and from_chars takes no
  // leading "+". A minus sign parses, but the range check refuses the result.
  if (f[1].empty() || ec != std::errc() || end != f[1].data() + f[1].size()) return false;
  if (iterations < kMinIterations || iterations > kMaxIterations) return false;
  const auto salt = UnB64(f[2]);
  const auto key = UnB64(f[3]);
  // An empty key must be refused here, since comparing zero bytes below would match any password.
  if (!salt || !key || key->empty()) return false;
  // The stored key sets the length to derive, so a hash with a 7-byte key is compared over 7
  // bytes.
  const auto derived = Derive(password, *salt, iterations, key->size());
  if (!derived) return false;
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does not
  // tell how much of the key matched.
  return CRYPTO_memcmp(derived->data(), key->data(), key->size()) == 0;
}

Result<void> CheckUsersFile(const std::string& path) {
  if (Result<void> d = CheckUsersDir(path); !d) return d;
  auto text = files::ReadOwn(path);
  if (!text && !text.error().Is(errs::kNotExist)) return Fail(text.error());
  return Ok();
}

Result<UserMap> ReadUsers(const std::string& path) {
  if (Result<void> d = CheckUsersDir(path); !d) return Fail(d.error());
  auto text = files::ReadOwn(path);
  if (!text) return Fail(text.error());
  UserMap out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Measured before trimming and before the comment test, so an overlong comment fails the whole
    // read too.
    if (line.size() > kMaxLine) return Fail(errs::Errorf("{}: red duži od 64 KiB", path));
    line = strs::Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The first colon splits the line, so the rest may hold more of them. The hash is not parsed
    // here; a malformed one is kept and simply never matches in CheckPassword.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (!ValidUserName(name)) continue;
    out.insert_or_assign(std::string(name), std::string(line.substr(colon + 1)));  // the last line wins
  }
  return out;
}

Result<void> SetUser(const std::string& path, std::string_view name, std::string_view password) {
  if (!ValidUserName(name)) return Fail(Error(std::string(kBadName)));
  if (password.size() < 12) return Fail(Error(std::string(kShortPassword)));
  // Hashing comes before the lock, so other writers do not wait for the slow derivation.
  auto hash = HashPassword(password);
  if (!hash) return Fail(hash.error());
  Result<sys::Fd> lock = LockUsers(path);
  if (!lock) return Fail(lock.error());
  auto users = ReadUsers(path);
  // Only a missing file may start from an empty map. Going on after another error would write a
  // file holding this one user and drop the rest.
  if (!users && !users.error().Is(errs::kNotExist)) return Fail(users.error());
  UserMap m = users ? std::move(*users) : UserMap();
  m.insert_or_assign(std::string(name), std::move(*hash));
  return WriteUsers(path, m);
}

Result<void> DeleteUser(const std::string& path, std::string_view name) {
  Result<sys::Fd> lock = LockUsers(path);
  if (!lock) return Fail(lock.error());
  auto users = ReadUsers(path);
  if (!users) return Fail(users.error());
  auto it = users->find(name);
  if (it == users->end()) return Fail(Error(msg::F(msg::kKorisnikNePostoji, name)));
  users->erase(it);
  return WriteUsers(path, *users);
}

Result<void> RemoveStaleUserTemps(const std::string& path) {
  // No directory, no temporaries: nothing is made for a panel never used.
  const size_t slash = path.rfind('/');
  struct stat st {};
  // This test must come before LockUsers, which would make the directory.
  if (slash != std::string::npos && slash > 0 && ::stat(path.substr(0, slash).c_str(), &st) != 0 && errno == ENOENT) {
    return Ok();
  }
  // LockUsers itself removes the stale files once it holds the lock; the descriptor closes on
  // return.
  Result<sys::Fd> lock = LockUsers(path);
  if (!lock) return Fail(lock.error());
  return Ok();
}

Result<std::vector<std::string>> ListUsers(const std::string& path) {
  auto users = ReadUsers(path);
  if (!users && users.error().Is(errs::kNotExist)) return std::vector<std::string>{};
  if (!users) return Fail(users.error());
  std::vector<std::string> out;
  for (const auto& [name, hash] : *users) out.push_back(name);
  return out;
}

void Users::RefreshLocked() {
  struct stat st {};
  // A failed stat, whatever its cause, drops the cached users and their stamps, unlike a failed
  // read below, which keeps them.
  if (::stat(path_.c_str(), &st) != 0) {
    users_.reset();
    stamps_.clear();
    dev_ = 0;
    ino_ = 0;
    mtime_ = {};
    size_ = 0;
    return;
  }
  // users_ is tested first because the zeroed fields mean nothing until a read has succeeded.
  if (users_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
      st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec) {
    return;
  }
  // st was taken before this read. If the file is replaced in between, the older identity is
  // stored beside the newer content, and the next call sees a difference and reads again.
  auto fresh = ReadUsers(path_);
  // The stored identity stays as it was, so the mismatch remains. If nothing was ever read, users_
  // stays empty and there are no users.
  if (!fresh) return;  // the next call tries again
  users_ = std::move(*fresh);
  // Every request of a session asks for its user's stamp: made once per
  // version of the file.
  stamps_.clear();
  for (const auto& [name, hash] : *users_) {
    const std::string text = name + ":" + hash;
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
    // 12 bytes are 96 bits, exactly 16 characters of 6 bits, so no padding arises.
    stamps_.emplace(name, B64Url(std::string_view(reinterpret_cast<const char*>(md), 12)));
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  mtime_ = st.st_mtim;
  size_ = st.st_size;
}

std::optional<UserMap> Users::Load() {
  sync::MutexLock lock(mu_);
  RefreshLocked();
  return users_;
}

size_t Users::Count() {
  sync::MutexLock lock(mu_);
  RefreshLocked();
  return users_ ? users_->size() : 0;
}

bool Users::Exists(std::string_view name) {
  sync::MutexLock lock(mu_);
  RefreshLocked();
  return users_ && users_->find(name) != users_->end();
}

std::string Users::Stamp(std::string_view name) {
  sync::MutexLock lock(mu_);
  RefreshLocked();
  if (!users_) return {};
  auto it = stamps_.find(name);
  return it == stamps_.end() ? std::string() : it->second;
}

bool Users::Verify(std::string_view name, std::string_view password) {
  // The hash is copied out so that mu_ is free during the derivation; otherwise one login would
  // hold up every request that asks for a stamp.
  std::optional<std::string> hash;
  {
    sync::MutexLock lock(mu_);
    RefreshLocked();
    if (users_) {
      auto it = users_->find(name);
      if (it != users_->end()) hash = it->second;
    }
  }
  if (hash) return CheckPassword(*hash, password);
  (void)CheckPassword(Dummy(), password);
  return false;
}

}  // namespace kelbo::webui
