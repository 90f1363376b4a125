#include "engine/registry_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <vector>

#include "platform/base/fd_io.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/base/state_file.hpp"
#include "platform/base/unique_fd.hpp"

namespace ombrik::engine {

namespace fs = std::filesystem;

HostKey::HostKey(const std::array<std::uint8_t, 32>& secret) : secret_(secret) {
  if (sodium_init() < 0)
    fatal("libsodium cannot start");
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_.data());
  sodium_memzero(sk.data(), sk.size());
  public_ = pk;
}

HostKey::~HostKey() {
  sodium_memzero(secret_.data(), secret_.size());
}

std::string HostKey::node_id_text() const {
  return to_hex(public_);
}

namespace {

// The whole content of `path`, or the errno of the failure.
std::expected<std::vector<std::uint8_t>, int> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(errno);
  return read_to_end(fd.get());
}

// Serialises registry writers of this process; the file lock below serialises processes.
std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}

// Holds the process lock and an exclusive lock on the data folder's lock file.
class RegistryLock {
 public:
  static Result<RegistryLock> take(const fs::path& data_dir) {
    RegistryLock lock{std::unique_lock<std::mutex>(registry_mutex())};
    auto path = data_dir / std::string(kRegistryLockFile);
    lock.fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock.fd_ < 0) {
      const int err = errno;
      return std::unexpected(Error::from_errno("cannot open " + path.string(), err));
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (retry_eintr([&] { return ::fcntl(lock.fd_, F_OFD_SETLKW, &fl); }) != 0) {
      const int err = errno;
      return std::unexpected(Error::from_errno("cannot lock " + path.string(), err));
    }
    return lock;
  }

  RegistryLock(RegistryLock&& other) noexcept
      : process_(std::move(other.process_)), fd_(std::exchange(other.fd_, -1)) {}
  RegistryLock& operator=(RegistryLock&&) = delete;
  // Closing the descriptor releases the file lock.
  ~RegistryLock() {
    if (fd_ >= 0)
      ::close(fd_);
  }

 private:
  explicit RegistryLock(std::unique_lock<std::mutex> process) : process_(std::move(process)) {}
  std::unique_lock<std::mutex> process_;
  int fd_ = -1;
};

// Writes the JSON text of a registry. A save whose new content is in place counts as done: every
// reader, the running host included, already sees it; that its folder could not be synced is
// logged.
Result<> save_text(const fs::path& data_dir, std::string_view text) {
  auto saved = save_state_file(data_dir / std::string(kRegistryFile), kRegistryTempFile, text);
  if (!saved && saved.error().in_place()) {
    log::logger("ombrik_engine::registry")->warn("registry.json : {}", saved.error().text());
    return {};
  }
  return saved;
}

Result<> save_unlocked(const fs::path& data_dir, const Registry& registry) {
  auto text = write_registry_json(registry);
  if (!text)
    return std::unexpected(text.error());
  return save_text(data_dir, *text);
}

// Serialises first creations of host.key within this process.
std::mutex& host_key_mutex() {
  static std::mutex mu;
  return mu;
}

using NewKey = std::optional<std::array<std::uint8_t, 32>>;

// A file for the new key's bytes, and its name if it has one.
struct KeyFile {
  UniqueFd fd;
  std::optional<fs::path> temp;
};

// The name of temporary key files: "host.key.{16 hex}.tmp".
std::string temp_key_name() {
  return "host.key." + to_hex(random_array<8>()) + ".tmp";
}

bool is_temp_key_name(std::string_view name) {
  constexpr std::string_view kPrefix = "host.key.", kSuffix = ".tmp";
  if (name.size() != kPrefix.size() + 16 + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix))
    return false;
  auto hex = name.substr(kPrefix.size(), 16);
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An unnamed file in `data_dir` (O_TMPFILE), so that a process killed before the key is linked
// leaves nothing behind; a named temporary file where the file system has no unnamed files.
Result<KeyFile> open_key_file(const fs::path& data_dir) {
  KeyFile file;
  file.fd = UniqueFd(::open(data_dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (file.fd.valid())
    return file;
  int err = errno;
  if (err == EOPNOTSUPP || err == EISDIR) {
    file.temp = data_dir / temp_key_name();
    file.fd = UniqueFd(
        ::open(file.temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.fd.valid())
      return file;
    err = errno;
  }
  return std::unexpected(Error::system(err, "creating a key file in " + data_dir.string()));
}

// Gives the key file the name `key_path` unless that exists (link never replaces, so of two
// first callers exactly one key takes the name). The errno of a failure; EEXIST when another
// caller made the key first.
int link_key_file(const KeyFile& file, const fs::path& key_path) {
  if (file.temp) {
    const int linked = ::link(file.temp->c_str(), key_path.c_str());
    const int err = linked == 0 ? 0 : errno;
    ::unlink(file.temp->c_str());
    // Our temporary file was removed as a stray by a starting process: the key is theirs.
    std::error_code ec;
    return err == ENOENT && fs::exists(key_path, ec) ? EEXIST : err;
  }
  const auto self = "/proc/self/fd/" + std::to_string(file.fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, key_path.c_str(), AT_SYMLINK_FOLLOW) == 0)
    return 0;
  return errno;
}

// Writes a new key to a file of its own, syncs it, links it as `key_path` unless that exists and
// syncs the folder. Gives the key, or nothing when another caller made one first.
Result<NewKey> create_host_key(const fs::path& data_dir, const fs::path& key_path) {
  auto secret = random_array<32>();
  auto wipe = [&] { sodium_memzero(secret.data(), secret.size()); };
  auto file = open_key_file(data_dir);
  if (!file) {
    wipe();
    return std::unexpected(file.error());
  }
  auto give_up = [&](std::string what, int err) -> Result<NewKey> {
    if (file->temp)
      ::unlink(file->temp->c_str());
    wipe();
    return std::unexpected(Error::system(err, std::move(what)));
  };
  auto written = write_full(file->fd.get(), secret);
  if (!written || *written < secret.size())
    return give_up("writing " + key_path.string(), written ? EIO : written.error());
  if (::fsync(file->fd.get()) != 0) {
    const int err = errno;
    return give_up("syncing " + key_path.string(), err);
  }
  if (const int err = link_key_file(*file, key_path); err != 0) {
    wipe();
    if (err == EEXIST)
      return NewKey();
    return std::unexpected(Error::system(err, "creating " + key_path.string()));
  }
  if (auto synced = sync_folder(data_dir); !synced) {
    wipe();
    return std::unexpected(synced.error());
  }
  NewKey key(secret);
  wipe();
  return key;
}

// Removes the temporary key files that a process killed while it made the key left in
// `data_dir` (named ones come from earlier versions and from file systems without unnamed
// files). Once per folder in a process.
void remove_stray_key_files(const fs::path& data_dir) {
  static std::set<fs::path>* cleaned = new std::set<fs::path>();  // guarded by host_key_mutex
  if (!cleaned->insert(fs::absolute(data_dir).lexically_normal()).second)
    return;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_temp_key_name(it->path().filename().string()))
      ::unlink(it->path().c_str());
  }
}

}  // namespace

Result<fs::path> ensure_data_dir(const fs::path& dir) {
  // Create each missing folder from the top, so each new one gets mode 0700, and sync it in its
  // parent, so that its name survives a power cut with the files that go in it.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) {
      if (auto synced = sync_folder(current.parent_path()); !synced)
        return std::unexpected(synced.error().context("creating " + dir.string()));
      continue;
    }
    int err = errno;
    if (err == EEXIST) {
      struct ::stat st {};
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        continue;
    }
    return std::unexpected(Error::from_errno("creating " + dir.string(), err));
  }
  return dir;
}

Result<Registry> load_registry(const fs::path& data_dir) {
  auto bytes = read_file(data_dir / std::string(kRegistryFile));
  if (!bytes) {
    if (bytes.error() == ENOENT)
      return default_registry();
    return std::unexpected(Error::system(
        bytes.error(), "reading " + (data_dir / std::string(kRegistryFile)).string()));
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto reg = read_registry_json(text);
  if (!reg)
    return fail("invalid registry.json", reg.error());
  return std::move(*reg);
}

Result<> save_registry(const fs::path& data_dir, const Registry& registry) {
  // The JSON form first: a registry that cannot be written touches no file, not even the lock.
  auto text = write_registry_json(registry);
  if (!text)
    return std::unexpected(text.error());
  auto lock = RegistryLock::take(data_dir);
  if (!lock)
    return std::unexpected(lock.error());
  return save_text(data_dir, *text);
}

Result<> update_registry(const fs::path& data_dir,
                         const std::function<Result<>(Registry&)>& change) {
  auto lock = RegistryLock::take(data_dir);
  if (!lock)
    return std::unexpected(lock.error());
  auto registry = load_registry(data_dir);
  if (!registry)
    return std::unexpected(registry.error());
  if (auto changed = change(*registry); !changed)
    return changed;
  return save_unlocked(data_dir, *registry);
}

Result<HostKey> load_host_key(const fs::path& data_dir) {
  auto key_path = data_dir / std::string(kHostKeyFile);
  std::lock_guard guard(host_key_mutex());
  remove_stray_key_files(data_dir);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto bytes = read_file(key_path);
    if (bytes) {
      if (bytes->size() != 32) {
        sodium_memzero(bytes->data(), bytes->size());
        return fail("corrupted host.key");
      }
      std::array<std::uint8_t, 32> secret;
      std::copy(bytes->begin(), bytes->end(), secret.begin());
      sodium_memzero(bytes->data(), bytes->size());
      HostKey key(secret);
      sodium_memzero(secret.data(), secret.size());
      return key;
    }
    if (bytes.error() != ENOENT)
      return std::unexpected(Error::system(bytes.error(), "reading " + key_path.string()));
    auto created = create_host_key(data_dir, key_path);
    if (!created)
      return std::unexpected(created.error());
    if (*created) {
      HostKey key(**created);
      sodium_memzero((*created)->data(), (*created)->size());
      return key;
    }
    // Another process made the key first: read the one it made.
  }
  return fail("corrupted host.key");
}

}  // namespace ombrik::engine
