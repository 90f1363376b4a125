#include "platform/shell/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "platform/base/fd_io.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/base/state_file.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/http/client.hpp"
#include "platform/json/value.hpp"

namespace ombrik::shell {

namespace {

constexpr std::string_view kInvalidRelease = "Could not fetch a valid release JSON from the remote";

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

Result<PublicKey> parse_public_key(std::string_view setting) {
  auto file = base64_decode(setting);
  if (!file)
    return fail("invalid update public key");
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  // The key line is the first one that is not a comment.
  for (auto line : lines_of(text)) {
    if (line.empty() || line.starts_with("untrusted comment:"))
      continue;
    auto raw = base64_decode(line);
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
      return fail("invalid update public key");
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
  }
  return fail("invalid update public key");
}

struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 of the file; "Ed": over the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global{};
};

Result<Signature> parse_signature(std::string_view setting) {
  auto file = base64_decode(setting);
  if (!file)
    return fail("invalid update signature");
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = lines_of(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return fail("invalid update signature");
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!raw || raw->size() != 74 || !global || global->size() != 64)
    return fail("invalid update signature");
  Signature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'D')
    sig.prehashed = true;
  else if (!((*raw)[0] == 'E' && (*raw)[1] == 'd'))
    return fail("invalid update signature");
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global.data(), global->data(), 64);
  return sig;
}

// The key id as the signing tool prints it: its bytes in reverse order, in hexadecimal.
std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  std::array<std::uint8_t, 8> reversed{};
  for (std::size_t i = 0; i < 8; ++i)
    reversed[i] = id[7 - i];
  return to_hex(reversed);
}

// The file's bytes mapped read-only (empty files map to nothing).
class Mapped {
 public:
  static Result<Mapped> open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
      return std::unexpected(Error::from_errno("opening " + path.string(), errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return std::unexpected(Error::from_errno("reading " + path.string(), errno));
    Mapped m;
    m.size_ = static_cast<std::size_t>(st.st_size);
    if (m.size_ > 0) {
      void* p = ::mmap(nullptr, m.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
      if (p == MAP_FAILED)
        return std::unexpected(Error::from_errno("reading " + path.string(), errno));
      m.data_ = static_cast<const std::uint8_t*>(p);
    }
    return m;
  }
  Mapped() = default;
  Mapped(Mapped&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  ~Mapped() {
    if (data_ != nullptr)
      ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The numeric parts and the pre-release text of a version ("v1.2.3-rc.1").
struct Version {
  std::vector<std::uint64_t> parts;
  std::string pre;
};

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V'))
    text.remove_prefix(1);
  auto build = text.find('+');
  text = text.substr(0, build);
  Version v;
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
    if (v.pre.empty())
      return std::nullopt;
  }
  while (true) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size())
      return std::nullopt;
    v.parts.push_back(n);
    if (dot == std::string_view::npos)
      break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

std::string arch() {
  struct utsname name {};
  if (::uname(&name) != 0)
    return "x86_64";
  std::string machine = name.machine;
  if (machine == "i386" || machine == "i486" || machine == "i586")
    return "i686";
  if (machine.starts_with("armv7"))
    return "armv7";
  return machine;
}

Result<std::string> string_field(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return fail(kInvalidRelease.data(), Error(fmt::format("missing field `{}`", key)));
  return it->get<std::string>();
}

// The names an installation gives what it leaves while it runs: its download folder in the
// temporary folder ("ombrik-update-" and the six letters or digits of mkdtemp) and the copy of
// the package beside the executable (".{name}.update-" and twelve lowercase hexadecimal digits).
// Each is locked (flock) by its installation for as long as it runs, so that the removal of an
// earlier run's leftovers passes over those of an installation running now; it is made under
// another name (a leading dot more, a ".pending" end), locked, and only then renamed to its own,
// so that no removal ever meets it unlocked.
constexpr std::string_view kDownloadPrefix = "ombrik-update-";
constexpr std::string_view kPackageFile = "package";

bool is_download_folder_name(std::string_view name) {
  if (!name.starts_with(kDownloadPrefix) || name.size() != kDownloadPrefix.size() + 6)
    return false;
  for (char c : name.substr(kDownloadPrefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

std::string copy_prefix(const std::filesystem::path& executable) {
  return fmt::format(".{}.update-", executable.filename().string());
}

bool is_copy_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 12)
    return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// The names in the folder open as `dir` (without "." and ".."); empty when it cannot be read.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return names;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return names;
  }
  while (auto* entry = ::readdir(stream)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

// Opens `name` in `dir` without following a symbolic link and takes its installation lock; an
// invalid fd when it is not of `type` (S_IFREG, S_IFDIR), is held by a running installation, or
// was replaced under that name meanwhile.
UniqueFd open_unheld(int dir, const std::string& name, mode_t type, struct stat& st) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::openat(dir, name.c_str(), type == S_IFDIR ? flags | O_DIRECTORY : flags));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || (st.st_mode & S_IFMT) != type ||
      ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return {};
  struct stat now {};
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino)
    return {};
  return fd;
}

// Removes the download folder `name` in `tmp` when it is this user's and holds nothing but a
// package file.
bool remove_download_folder(int tmp, const std::string& name) {
  struct stat st {};
  auto folder = open_unheld(tmp, name, S_IFDIR, st);
  if (!folder.valid() || st.st_uid != ::geteuid())
    return false;
  auto inside = names_in(folder.get());
  struct stat file {};
  if (inside.size() > 1 ||
      (inside.size() == 1 &&
       (inside[0] != kPackageFile ||
        ::fstatat(folder.get(), inside[0].c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(file.st_mode) || ::unlinkat(folder.get(), inside[0].c_str(), 0) != 0)))
    return false;
  return ::unlinkat(tmp, name.c_str(), AT_REMOVEDIR) == 0;
}

// Takes the installation lock of what `fd` opened.
bool hold(int fd) {
  int r;
  do
    r = ::flock(fd, LOCK_EX);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

// Gives what `from` names the name `to` unless that name exists (EEXIST); 0 or -1 and errno.
int rename_to_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL)
    return -1;
  // A file system that cannot refuse an existing name: the names are random, a check will do.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(from.c_str(), to.c_str());
}

// A private folder for the download, locked while it lives, removed with everything in it when
// dropped.
class PrivateFolder {
 public:
  static Result<PrivateFolder> make() {
    const auto tmp = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
      // Made as ".ombrik-update-XXXXXX", locked, then renamed to its own name.
      auto pattern = (tmp / ".").string();
      pattern.append(kDownloadPrefix).append("XXXXXX");
      if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(Error::from_errno("creating a folder for the update", errno));
      const std::filesystem::path pending = pattern;
      auto give_up = [&](int error) {
        ::rmdir(pending.c_str());
        return std::unexpected(Error::from_errno("creating a folder for the update", error));
      };
      PrivateFolder f;
      f.lock_ = UniqueFd(::open(pending.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!f.lock_.valid() || !hold(f.lock_.get()))
        return give_up(errno);
      auto own = tmp / (std::string(kDownloadPrefix) + pattern.substr(pattern.size() - 6));
      if (rename_to_new(pending, own) == 0) {
        f.path_ = own;
        return f;
      }
      if (errno != EEXIST)
        return give_up(errno);
      ::rmdir(pending.c_str());
    }
    return fail("creating a folder for the update: every name was taken");
  }
  PrivateFolder() = default;
  PrivateFolder(PrivateFolder&& o) noexcept
      : path_(std::exchange(o.path_, {})), lock_(std::move(o.lock_)) {}
  ~PrivateFolder() {
    if (!path_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  UniqueFd lock_;
};

Result<> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  auto wrote = write_full(fd, {data, size});
  if (!wrote)
    return std::unexpected(Error::from_errno("writing the update", wrote.error()));
  if (*wrote < size)
    return std::unexpected(Error::from_errno("writing the update", EIO));
  return {};
}

// Gives the new program at `fd` the mode, owner and group of the one it replaces (`old`; none:
// 0755 and this user). A user other than root cannot give a file away: it then stays this
// user's, who may replace it anyway, without set-user-id, and keeps the old group only when this
// user belongs to it; otherwise its group gets no access, since it is another group.
Result<> take_over_access(int fd, const struct stat* old, const std::filesystem::path& path) {
  mode_t mode = 0755;
  if (old != nullptr) {
    mode = old->st_mode & 07777;
    struct stat now {};
    if (::fstat(fd, &now) != 0)
      return std::unexpected(Error::from_errno("writing " + path.string(), errno));
    if ((now.st_uid != old->st_uid || now.st_gid != old->st_gid) &&
        ::fchown(fd, old->st_uid, old->st_gid) != 0) {
      bool group_kept =
          now.st_gid == old->st_gid || ::fchown(fd, static_cast<uid_t>(-1), old->st_gid) == 0;
      if (now.st_uid != old->st_uid)
        mode &= ~S_ISUID;
      if (!group_kept)
        mode &= ~(S_ISGID | S_IRWXG);
    }
  }
  // After the change of owner, which clears the set-id bits.
  if (::fchmod(fd, mode) != 0)
    return std::unexpected(Error::from_errno("writing " + path.string(), errno));
  return {};
}

// Copies `package` to a new sibling of `executable`, gives it the executable's mode and owner
// and renames it over.
Result<> replace_executable(const std::filesystem::path& package,
                            const std::filesystem::path& executable) {
  auto bytes = Mapped::open(package);
  if (!bytes)
    return std::unexpected(bytes.error());
  struct stat old {};
  const bool replaces = ::stat(executable.c_str(), &old) == 0;
  auto folder = executable.parent_path();
  std::filesystem::path sibling;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    std::array<std::uint8_t, 6> suffix{};
    random_bytes(suffix);
    const auto name = copy_prefix(executable) + to_hex(suffix);
    const auto pending = folder / (name + ".pending");
    sibling = folder / name;
    fd = UniqueFd(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid() && errno == EEXIST)
      continue;
    // Locked before it has its name: the copy is this installation's, not an earlier run's
    // leftover.
    int error = fd.valid() ? 0 : errno;
    if (fd.valid() && (!hold(fd.get()) || rename_to_new(pending, sibling) != 0)) {
      error = errno;
      fd.reset();
      ::unlink(pending.c_str());
    }
    if (!fd.valid() && error != EEXIST)
      return std::unexpected(Error::from_errno("creating " + sibling.string(), error));
  }
  auto cleanup = [&] {
    std::error_code ignored;
    std::filesystem::remove(sibling, ignored);
  };
  if (auto wrote = write_all(fd.get(), bytes->data(), bytes->size()); !wrote) {
    cleanup();
    return wrote;
  }
  if (auto access = take_over_access(fd.get(), replaces ? &old : nullptr, sibling); !access) {
    cleanup();
    return access;
  }
  if (::fsync(fd.get()) != 0) {
    auto e = Error::from_errno("writing " + sibling.string(), errno);
    cleanup();
    return std::unexpected(e);
  }
  if (::rename(sibling.c_str(), executable.c_str()) != 0) {
    auto e = Error::from_errno("replacing " + executable.string(), errno);
    cleanup();
    return std::unexpected(e);
  }
  fd.reset();
  // The new program is in place and is what the next start runs: the installation is done. A
  // folder that cannot be synced only leaves it unknown whether a power cut brings the old one
  // back, which the next check would then replace again.
  if (auto synced = sync_folder(folder); !synced)
    log::logger("ombrik_shell::updater")
        ->warn("{} remplacé, durabilité inconnue : {}", executable.string(), synced.error().text());
  return {};
}

}  // namespace

bool version_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  auto b = parse_version(current);
  if (!a || !b)
    return false;
  auto n = std::max(a->parts.size(), b->parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto x = i < a->parts.size() ? a->parts[i] : 0;
    auto y = i < b->parts.size() ? b->parts[i] : 0;
    if (x != y)
      return x > y;
  }
  if (a->pre.empty() != b->pre.empty())
    return a->pre.empty();
  return a->pre > b->pre;
}

std::string platform_key(bool with_kind) {
  return "linux-" + arch() + (with_kind ? "-binary" : "");
}

Result<> verify_signature(const std::filesystem::path& file, std::string_view signature,
                          std::string_view public_key) {
  if (sodium_init() < 0)
    return fail("the signature library could not start");
  auto key = parse_public_key(public_key);
  if (!key)
    return std::unexpected(key.error());
  auto sig = parse_signature(signature);
  if (!sig)
    return std::unexpected(sig.error());
  if (sig->key_id != key->id)
    return fail("the update was signed with another key (key id " + key_id_text(sig->key_id) + ")");
  auto bytes = Mapped::open(file);
  if (!bytes)
    return std::unexpected(bytes.error());
  int checked;
  if (sig->prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes->data(), bytes->size(), nullptr, 0);
    checked = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(),
                                          key->key.data());
  } else {
    checked = crypto_sign_verify_detached(sig->signature.data(), bytes->data(), bytes->size(),
                                          key->key.data());
  }
  if (checked != 0)
    return fail("the update's signature does not match");
  // The trusted comment is signed together with the signature.
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global.data(), global.data(), global.size(),
                                  key->key.data()) != 0)
    return fail("the update's signature does not match");
  return {};
}

Result<std::optional<Release>> Updater::check() const {
  http::Request request{
      .url = settings_.feed_url,
      .headers = {{"Accept", "application/json"}},
      .user_agent = "ombrik-share-updater/" + settings_.current_version,
      .timeout = settings_.check_timeout,
      .stall_timeout = settings_.stall_timeout,
      .max_body = 1024 * 1024,
  };
  auto response = http::perform(request);
  if (!response)
    return std::unexpected(response.error());
  if (response->status == 204)
    return std::optional<Release>();
  if (response->status < 200 || response->status >= 300)
    return fail(kInvalidRelease.data(),
                Error(fmt::format("status {} {}", response->status, response->reason)));
  auto document = json::parse_value(response->body);
  if (!document)
    return fail(kInvalidRelease.data(), Error(document.error().text()));
  if (!document->is_object())
    return fail(kInvalidRelease.data(), Error("the feed is not an object"));
  Release release;
  auto version = string_field(*document, "version");
  if (!version)
    return std::unexpected(version.error());
  release.version = *version;
  if (release.version.starts_with('v'))
    release.version.erase(0, 1);
  if (auto it = document->find("notes"); it != document->end() && it->is_string())
    release.notes = it->get<std::string>();
  if (auto it = document->find("pub_date"); it != document->end() && it->is_string())
    release.pub_date = it->get<std::string>();
  const json::Value* target = &*document;
  if (auto platforms = document->find("platforms"); platforms != document->end()) {
    if (!platforms->is_object())
      return fail(kInvalidRelease.data(), Error("`platforms` is not an object"));
    target = nullptr;
    for (bool with_kind : {true, false}) {
      auto it = platforms->find(platform_key(with_kind));
      if (it != platforms->end() && it->is_object()) {
        target = &*it;
        break;
      }
    }
    if (target == nullptr)
      return fail(fmt::format("the platform `{}` was not found in the response `platforms` object",
                              platform_key(false)));
  }
  auto url = string_field(*target, "url");
  if (!url)
    return std::unexpected(url.error());
  auto signature = string_field(*target, "signature");
  if (!signature)
    return std::unexpected(signature.error());
  release.url = *url;
  release.signature = *signature;
  if (!parse_version(release.version))
    return fail(kInvalidRelease.data(), Error("invalid version `" + release.version + "`"));
  if (!version_newer(release.version, settings_.current_version))
    return std::optional<Release>();
  return std::optional<Release>(std::move(release));
}

std::size_t Updater::remove_leftovers() const {
  auto log = log::logger("ombrik_shell::updater");
  std::size_t removed = 0;
  const auto folder = settings_.executable.parent_path();
  const auto prefix = copy_prefix(settings_.executable);
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
    for (const auto& name : names_in(dir.get())) {
      if (!is_copy_name(name, prefix))
        continue;
      struct stat st {};
      auto copy = open_unheld(dir.get(), name, S_IFREG, st);
      if (copy.valid() && ::unlinkat(dir.get(), name.c_str(), 0) == 0) {
        log->info("reste d'une mise à jour supprimé : {}", (folder / name).string());
        ++removed;
      }
    }
  }
  std::error_code ec;
  const auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec)
    return removed;
  if (UniqueFd dir(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.valid()) {
    for (const auto& name : names_in(dir.get())) {
      if (is_download_folder_name(name) && remove_download_folder(dir.get(), name)) {
        log->info("reste d'une mise à jour supprimé : {}", (tmp / name).string());
        ++removed;
      }
    }
  }
  return removed;
}

Result<> Updater::download_and_install(const Release& release) const {
  if (settings_.public_key.empty())
    return fail("no update public key is set in this build");
  auto folder = PrivateFolder::make();
  if (!folder)
    return std::unexpected(folder.error());
  auto package = folder->path() / "package";
  http::Request request{
      .url = release.url,
      .headers = {{"Accept", "application/octet-stream"}},
      .user_agent = "ombrik-share-updater/" + settings_.current_version,
      .timeout = settings_.download_timeout,
      .stall_timeout = settings_.stall_timeout,
      .max_body = settings_.max_package,
  };
  auto response = http::download(request, package);
  if (!response)
    return std::unexpected(response.error());
  if (response->status < 200 || response->status >= 300)
    return fail(fmt::format("Download request failed with status: {} {}", response->status,
                            response->reason));
  if (auto verified = verify_signature(package, release.signature, settings_.public_key); !verified)
    return verified;
  return replace_executable(package, settings_.executable);
}

}  // namespace ombrik::shell
