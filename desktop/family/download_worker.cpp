#include "desktop/family/download_worker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "desktop/family/blob_fetch.hpp"
#include "desktop/family/blocking.hpp"
#include "desktop/family/commands.hpp"
#include "desktop/family/member_connection.hpp"
#include "desktop/family/queue.hpp"
#include "desktop/family/stall.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/guest.hpp"
#include "engine/session.hpp"
#include "platform/base/log.hpp"
#include "platform/base/state_file.hpp"
#include "platform/base/unicode.hpp"
#include "platform/base/unique_fd.hpp"
#include "proto/debug_text.hpp"

namespace ombrik::desktop::family {

namespace fs = std::filesystem;
using proto::Request;
using proto::Response;

namespace {

auto log() {
  return log::logger("ombrik_desktop::family");
}

// Appends to the partial file on the blocking pool. Each write works on its own copy of the
// bytes, so a cancelled transfer never leaves the pool reading a freed buffer.
class PartialFile final : public engine::DownloadSink {
 public:
  explicit PartialFile(std::shared_ptr<UniqueFd> fd) : fd_(std::move(fd)) {}

  async::Task<Result<>> write(std::span<const std::uint8_t> bytes) override {
    auto work = [fd = fd_,
                 copy = std::vector<std::uint8_t>(bytes.begin(), bytes.end())]() -> Result<> {
      std::size_t at = 0;
      while (at < copy.size()) {
        ssize_t n = ::write(fd->get(), copy.data() + at, copy.size() - at);
        if (n < 0) {
          if (errno == EINTR)
            continue;
          return std::unexpected(Error::from_errno("writing the partial file", errno));
        }
        at += static_cast<std::size_t>(n);
      }
      return {};
    };
    co_return co_await blocking(std::move(work));
  }
  // Bytes go straight to the file: there is nothing of ours to flush.
  async::Task<Result<>> flush() override { co_return Result<>{}; }

 private:
  std::shared_ptr<UniqueFd> fd_;
};

std::string file_name_text(const fs::path& dest) {
  return unicode::to_well_formed(dest.filename().string());
}

}  // namespace

Result<> make_destination_folder(const fs::path& base, const fs::path& dest) {
  const fs::path folder = dest.parent_path();
  if (folder.empty() || dest.filename().empty())
    return fail("destination");
  if (!lies_inside(base, dest))
    return fail("destination outside the download folder: " + dest.string());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(Error::from_errno("creating " + folder.string(), ec.value()));
  // No folder on the way may lead elsewhere through a link.
  auto real_base = fs::weakly_canonical(base, ec);
  auto real_folder = ec ? fs::path() : fs::canonical(folder, ec);
  if (ec || (real_folder != real_base && !lies_inside(real_base, real_folder)))
    return fail("destination outside the download folder: " + dest.string());
  return {};
}

namespace {

// The partial file's folder, made and checked to lie inside the download base; the starting
// offset and the open file. The partial file is resumed (offset: its length) only when its side
// record says that its bytes belong to `record`'s file and version and it is not longer than
// the record's size; any other partial file is deleted and a side record for `record` is
// written, durably, before the first byte.
struct Prepared {
  std::uint64_t offset = 0;
  std::shared_ptr<UniqueFd> fd;
};

Result<Prepared> prepare_partial(const fs::path& base, const Item& record,
                                 const fs::path& partial) {
  const fs::path& dest = record.dest;
  if (auto folder = make_destination_folder(base, dest); !folder)
    return std::unexpected(folder.error());

  Prepared out;
  const fs::path side = partial_record_path(dest);
  const std::string expected = partial_record_text(record);
  const bool ours = read_regular_file(side) == expected;
  struct stat st {};
  if (::lstat(partial.c_str(), &st) == 0) {
    if (ours && static_cast<std::uint64_t>(st.st_size) <= record.size)
      out.offset = static_cast<std::uint64_t>(st.st_size);
    else if (::unlink(partial.c_str()) != 0)
      return std::unexpected(Error::from_errno("removing " + partial.string(), errno));
  }
  // The side record's save syncs the folder, which also keeps the removal above.
  if (!ours)
    if (auto saved = write_state_file(side, expected); !saved)
      return std::unexpected(saved.error());
  auto fd = std::make_shared<UniqueFd>(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd->get() < 0)
    return std::unexpected(Error::from_errno("opening " + partial.string(), errno));
  // A received file is never executable, whatever a file left there said.
  if (::fstat(fd->get(), &st) == 0 && (st.st_mode & 0111) != 0)
    (void)::fchmod(fd->get(), st.st_mode & 07666);
  out.fd = std::move(fd);
  return out;
}

Result<> finish_partial(const std::shared_ptr<UniqueFd>& fd, const fs::path& partial,
                        const fs::path& dest) {
  if (::fdatasync(fd->get()) != 0)
    return std::unexpected(Error::from_errno("writing the partial file", errno));
  if (::rename(partial.c_str(), dest.c_str()) != 0)
    return std::unexpected(Error::from_errno("renaming " + partial.string(), errno));
  std::error_code ec;
  fs::remove(partial_record_path(dest), ec);
  // The record may say "done" only once the new name is on the disk.
  return sync_folder(dest.parent_path());
}

void set_done(FamilyState& family, std::uint64_t id, std::uint64_t done) {
  std::lock_guard lock(family.downloads_mu);
  for (auto& item : family.downloads)
    if (item.id == id) {
      item.done = done;
      return;
    }
}

}  // namespace

async::Task<TransferResult<std::string>> transfer_record(FamilyStatePtr family, Item record,
                                                         fs::path base,
                                                         p2p::ConnectionPtr connection,
                                                         p2p::EndpointPtr endpoint) {
  const Clock& clock = *family->clock;
  const auto limit = family->options.stall_limit;
  const std::string path = record.share + "/" + record.path;

  auto stat = engine::guest_request(connection, Request(Request::Stat{path}));
  auto answer = co_await within_stall_limit(clock, limit, *connection, std::move(stat));
  if (!answer)
    co_return std::unexpected(answer.error());
  auto* entry = std::get_if<Response::Entry>(&answer->response.body);
  if (entry == nullptr)
    co_return fail("unexpected response: " + proto::to_debug_string(answer->response));
  if (entry->entry.is_dir)
    co_return fail("not a file");
  answer->stream.reset();

  const fs::path partial = partial_download_path(record.dest);
  const auto version = entry->entry.version;
  if (version.size != record.size || version.mtime_ns != record.mtime_ns) {
    auto changed = [family, id = record.id, dest = record.dest, version] {
      remove_partial_files(dest);
      mark_queue_item(*family, id, QueueChange::changed_version(version.size, version.mtime_ns));
    };
    co_await blocking(std::move(changed));
    record.size = version.size;
    record.mtime_ns = version.mtime_ns;
  }

  if (family->blobs()) {
    auto ask = engine::guest_get_blob(connection, std::nullopt, path, record.size, record.mtime_ns);
    auto blob = co_await within_stall_limit(clock, limit, *connection, std::move(ask));
    if (blob)
      co_return co_await fetch_from_members(std::move(*blob), record, base, family, endpoint, true);
    log()->info("{} : lecture directe ({})", engine::log_escape(path),
                engine::log_escape(blob.error().text()));
  }

  auto prepare = [base, record, partial] { return prepare_partial(base, record, partial); };
  auto prepared = co_await blocking(std::move(prepare));
  if (!prepared)
    co_return std::unexpected(prepared.error());

  // What the partial file already holds counts as received.
  set_done(*family, record.id, prepared->offset);
  PartialFile sink(prepared->fd);
  auto progress = std::make_shared<Progress>();
  std::uint64_t received = prepared->offset;
  auto on_progress = [family, id = record.id, progress, &received](std::uint64_t n) {
    received += n;
    set_done(*family, id, received);
    progress->bump();
  };
  auto check = [family, id = record.id]() -> Result<> {
    if (cancel_requested(*family, id))
      return fail(std::string(current_lang().err_cancelled));
    return {};
  };
  auto download = engine::guest_download(connection, path, record.size, record.mtime_ns,
                                         prepared->offset, sink, on_progress, check);
  auto read = co_await within_stall_limit(clock, limit, *connection, progress, std::move(download));
  if (!read)
    co_return std::unexpected(read.error());
  auto finish = [fd = prepared->fd, partial, dest = record.dest] {
    return finish_partial(fd, partial, dest);
  };
  if (auto finished = co_await blocking(std::move(finish)); !finished)
    co_return std::unexpected(finished.error());
  co_return file_name_text(record.dest);
}

async::Task<> download_to_destination(engine::Member member, FamilyStatePtr family,
                                      TaskContextPtr context, p2p::ConnectionPtr connection,
                                      std::uint64_t arrivals, p2p::EndpointPtr endpoint) {
  struct Busy {
    FamilyState& family;
    std::string node;
    bool held = true;
    void release() {
      if (!std::exchange(held, false))
        return;
      std::lock_guard lock(family.busy_mu);
      family.busy_members.erase(node);
    }
    ~Busy() { release(); }
  } busy{*family, member.node};

  for (;;) {
    auto id = next_waiting_download(*family, member.node);
    if (!id) {
      forget_lost_member(*family, member.node);
      co_return;
    }
    auto running = [family, id = *id] { mark_queue_item(*family, id, QueueChange::running()); };
    co_await blocking(std::move(running));

    TransferResult<std::string> outcome = fail("download removed");
    std::uint64_t done_before = 0;
    if (auto record = copy_download(*family, *id)) {
      done_before = record->done;
      auto downloads = context->downloads_dir();
      if (!downloads)
        outcome = std::unexpected(downloads.error());
      else
        outcome = co_await transfer_record(family, std::move(*record), download_base(*downloads),
                                           connection, endpoint);
    }

    if (outcome) {
      auto done = [family, id = *id] { mark_queue_item(*family, id, QueueChange::done()); };
      co_await blocking(std::move(done));
      context->notify(current_lang().notify_received(*outcome, member.name));
      continue;
    }
    // A connection that ended, or a fetch whose owner's connection was lost, is a lost
    // connection: the record waits for the next try, which goes on from its partial data.
    const bool lost = engine::connection_closed(*connection) || outcome.error().connection_lost;
    // A connection that looks open to a member that was lost is of no more use.
    if (lost && !connection->is_closed())
      connection->close(0, kLostText);
    auto settle = [family, id = *id, lost, error = outcome.error().text()] {
      if (take_cancel_request(*family, id)) {
        discard_download(*family, id);
        return true;
      }
      if (!lost)
        mark_queue_item(*family, id, QueueChange::failed(error));
      else
        mark_queue_item(*family, id, QueueChange::waiting());
      return false;
    };
    const bool cancelled = co_await blocking(std::move(settle));
    if (lost && !cancelled) {
      const auto record = copy_download(*family, *id);
      const bool progressed = record && record->done > done_before;
      busy.release();
      member_connection_lost(family, member.node, connection, progressed, arrivals,
                             endpoint->executor());
      co_return;
    }
  }
}

}  // namespace ombrik::desktop::family
