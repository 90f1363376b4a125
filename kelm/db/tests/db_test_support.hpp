// Helpers of the database tests: one table of text keys and byte values kept in step with a
// std::map, opened over a simulated disk or a real file.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelm/db/database.hpp"
#include "kelm/tree_store/page_store/tests/crash_backend.hpp"

namespace kelm::testing {

using Model = std::map<std::string, std::string>;
using Key = StrType;
using Value = BytesType;
inline constexpr const char* kTable = "t";

inline Bytes bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string text_of(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Records every repair progress report.
struct RepairLog {
  std::vector<double> progress;
  std::optional<double> abort_at;

  DatabaseSettings settings() {
    DatabaseSettings s;
    s.repair_callback = [this](RepairProgress& p) {
      progress.push_back(p.progress);
      if (abort_at && p.progress == *abort_at) {
        p.abort_requested = true;
      }
    };
    return s;
  }
};

inline std::expected<Database, OpenError> open_disk(std::shared_ptr<CrashDisk> disk,
                                                    DatabaseSettings settings = {}) {
  return Database::open_or_create(std::make_unique<CrashBackend>(std::move(disk)), true,
                                  std::move(settings));
}

// One write transaction: `puts` inserted or replaced, `removes` removed, then committed.
inline std::expected<void, std::string> commit_changes(
    Database& db, const Model& puts, const std::vector<std::string>& removes = {}) {
  auto txn = db.begin_write();
  if (!txn) {
    return std::unexpected(txn.error().text());
  }
  {
    auto table = txn->open_table<Key, Value>(kTable);
    if (!table) {
      return std::unexpected(table.error().text());
    }
    for (const auto& [k, v] : puts) {
      if (auto put = table->insert(bytes_of(k), bytes_of(v)); !put) {
        return std::unexpected(put.error().text());
      }
    }
    for (const auto& k : removes) {
      if (auto removed = table->remove(bytes_of(k)); !removed) {
        return std::unexpected(removed.error().text());
      }
    }
  }
  if (auto committed = txn->commit(); !committed) {
    return std::unexpected(committed.error().text());
  }
  return {};
}

inline void apply_to(Model& model, const Model& puts, const std::vector<std::string>& removes) {
  for (const auto& [k, v] : puts) {
    model[k] = v;
  }
  for (const auto& k : removes) {
    model.erase(k);
  }
}

// Every entry of the table in a read transaction of `db` (none when it does not exist).
inline std::expected<Model, std::string> read_all(const ReadTransaction& txn) {
  auto table = txn.open_table<Key, Value>(kTable);
  if (!table) {
    if (table.error().kind() == TableError::Kind::TableDoesNotExist) {
      return Model{};
    }
    return std::unexpected(table.error().text());
  }
  Model out;
  auto range = table->range(KeyBound::unbounded(), KeyBound::unbounded());
  while (true) {
    auto entry = range.next(RangeSide::Front);
    if (!entry) {
      return std::unexpected(entry.error().text());
    }
    if (!*entry) {
      break;
    }
    out[text_of((*entry)->key())] = text_of((*entry)->value());
  }
  if (out.size() != table->len()) {
    return std::unexpected("entry count differs from the table's length");
  }
  return out;
}

inline std::expected<Model, std::string> read_all(Database& db) {
  auto txn = db.begin_read();
  if (!txn) {
    return std::unexpected(txn.error().text());
  }
  return read_all(*txn);
}

// `n` entries "k<first>".."k<first+n-1>" with values of `size` bytes of `fill`.
inline Model entries(int first, int n, size_t size, char fill) {
  Model m;
  for (int i = first; i < first + n; ++i) {
    m[fmt::format("k{}", i)] = fmt::format("{}{}", std::string(size, fill), i);
  }
  return m;
}

// The keys of `model`, in order: what a commit removing all of them takes.
inline std::vector<std::string> keys_of(const Model& model) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : model) {
    keys.push_back(k);
  }
  return keys;
}

}  // namespace kelm::testing
