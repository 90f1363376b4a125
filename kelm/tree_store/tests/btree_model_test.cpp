// Seeded random sequences of inserts, replacements and removals, checked against std::map, with
// the whole-tree checker run after every step.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "kelm/tree_store/tests/tree_test_support.hpp"

namespace kelm::testing {
namespace {

// One row of the test table. name labels failure traces and becomes the suffix of the test's name,
// so it has to be unique and made of letters, digits or underscores. A big_value_percent of 0 also
// makes the run strict: leaves are checked for fill and replacements never shrink a value.
struct ModelRun {
  const char* name;
  uint64_t seed;
  size_t steps;
  // Share of values at least a page long, in percent.
  int big_value_percent;
};

constexpr uint32_t kPageSize = 512;

template <class K>
class KeyMaker {
 public:
  // The generator is shared with run_model by reference, so keys, values and dice come from one
  // stream. One more or one fewer draw anywhere changes every later step of a seed.
  explicit KeyMaker(std::mt19937_64& rng) : rng_(rng) {}

  // A random key below every ascending key.
  ByteVec random_key() {
    if constexpr (K::fixed_width.has_value()) {
      ByteVec key(*K::fixed_width);
      // Three bytes in four come from 0 to 2, so keys often share prefixes and differ late; the
      // fourth is drawn from the whole range.
      for (auto& b : key)
        b = uint8_t(rng_() % 4 == 0 ? rng_() % 256 : rng_() % 3);
      // Keeps the first byte at 0xEF or less, below the 0xF0 that starts every ascending key.
      key[0] = uint8_t(rng_() % 0xF0);
      return key;
    } else {
      // Pieces with shared prefixes and multi-byte characters, 8 to 40 bytes.
      static constexpr std::string_view pieces[] = {"a",        "b",  "ab", "\xc3\xa9",
                                                    "\xd0\xb6", "zz", "q",  "\xe2\x82\xac"};
      const size_t target = 8 + rng_() % 33;
      std::string text;
      while (text.size() < target)
        text += pieces[rng_() % std::size(pieces)];
      // The last piece can overshoot, as 39 + 3 = 42 bytes does. The cut works on bytes, not on
      // characters.
      while (text.size() > 40)
        text.pop_back();
      return bytes_of(text);
    }
  }

  // The next key of an ascending run, above every random key.
  ByteVec ascending_key() {
    // 0xF0 and then the counter, high byte first, so that byte order equals counting order: 258
    // ends in 01 02. These 9 bytes must fit a fixed width; the rest is filled with zeros.
    ByteVec key;
    key.push_back(uint8_t{0xF0});
    for (int shift = 56; shift >= 0; shift -= 8)
      key.push_back(uint8_t((counter_ >> shift) & 0xFF));
    ++counter_;
    if constexpr (K::fixed_width.has_value())
      key.resize(*K::fixed_width, uint8_t{0});
    return key;
  }

 private:
  std::mt19937_64& rng_;
  // Not reset during a run, so an ascending key never repeats.
  uint64_t counter_ = 0;
};

template <class K, class V>
void run_model(const ModelRun& run) {
  SCOPED_TRACE(run.name);
  std::mt19937_64 rng(run.seed);
  KeyMaker<K> keys(rng);
  TestTree<K, V> tree(kPageSize);
  std::map<ByteVec, ByteVec, KeyLess<K>> model;
  // A run with values larger than a page can't promise well-filled leaves, so only the strict runs
  // check leaf fill.
  const CheckOptions options{.leaf_fill = run.big_value_percent == 0, .branch_fill = true};

  auto make_value = [&](size_t at_least) {
    size_t length = at_least + rng() % 17;
    if (run.big_value_percent > 0 && static_cast<int>(rng() % 100) < run.big_value_percent) {
      // 512 to 1,535 bytes, so the value alone is at least as long as a page.
      length = kPageSize + rng() % (2 * kPageSize);
    }
    if (run.big_value_percent == 0)
      length = std::min<size_t>(std::max(length, at_least), 16 + at_least);
    ByteVec value(length);
    for (auto& b : value)
      b = uint8_t(rng() % 256);
    return value;
  };
  auto random_existing = [&]() {
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    return it->first;
  };
  auto check = [&](size_t step, const char* op) {
    auto problems = tree.check(options);
    ASSERT_TRUE(problems.empty()) << "after step " << step << " (" << op << "): " << problems[0];
  };

  for (size_t step = 0; step < run.steps; ++step) {
    // Below 300 entries 45 rolls in 100 insert and 15 replace; from 300 on it is 30 and 30, which
    // slows growth. On an empty model the rolls up to 92 that would replace or remove fall through
    // to the removal of an absent key.
    const int dice = static_cast<int>(rng() % 100);
    const bool grow = model.size() < 300;
    if (dice < (grow ? 45 : 30)) {
      ByteVec key = keys.random_key();
      ByteVec value = make_value(0);
      auto replaced = tree.insert(key, value);
      ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
      // Random keys can repeat, so an insertion may turn out to be a replacement; the model
      // decides which answer is right.
      auto it = model.find(key);
      if (it == model.end()) {
        ASSERT_FALSE(replaced->has_value());
        model.emplace(key, value);
      } else {
        ASSERT_TRUE(replaced->has_value());
        ASSERT_EQ(**replaced, it->second);
        it->second = value;
      }
      check(step, "insert");
    } else if (dice < 60 && !model.empty()) {
      // Replacement; in the strict runs values never shrink, so that leaves stay full enough.
      ByteVec key = random_existing();
      ByteVec value = make_value(run.big_value_percent == 0 ? model[key].size() : 0);
      auto replaced = tree.insert(key, value);
      ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
      ASSERT_TRUE(replaced->has_value());
      ASSERT_EQ(**replaced, model[key]);
      model[key] = value;
      check(step, "replace");
    } else if (dice < 90 && !model.empty()) {
      ByteVec key = random_existing();
      const bool in_place = rng() % 4 != 0;
      auto removed = tree.remove(key, in_place);
      ASSERT_TRUE(removed.has_value()) << removed.error().text();
      ASSERT_TRUE(removed->has_value());
      ASSERT_EQ(**removed, model[key]);
      model.erase(key);
      check(step, "remove");
    } else if (dice < 93) {
      ByteVec key = keys.random_key();
      // The random key happens to exist, so the step is given up, spot lookups included.
      if (model.contains(key))
        continue;
      auto removed = tree.remove(key);
      ASSERT_TRUE(removed.has_value()) << removed.error().text();
      ASSERT_FALSE(removed->has_value());
      check(step, "remove absent");
    } else if (dice < 96) {
      const size_t count = 10 + rng() % 50;
      for (size_t i = 0; i < count; ++i) {
        ByteVec key = keys.ascending_key();
        ByteVec value = make_value(0);
        auto replaced = tree.insert(key, value);
        ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
        // Ascending keys are new each time, so nothing may be replaced.
        ASSERT_FALSE(replaced->has_value());
        model.emplace(key, value);
      }
      check(step, "ascending run");
    } else {
      tree.commit();
      check(step, "commit");
    }

    // Spot lookups against the model, present and absent keys.
    if (!model.empty()) {
      ByteVec key = random_existing();
      auto found = tree.get(key);
      ASSERT_TRUE(found.has_value()) << found.error().text();
      ASSERT_TRUE(found->has_value());
      ASSERT_EQ(**found, model[key]);
    }
    ByteVec absent = keys.random_key();
    if (!model.contains(absent)) {
      auto found = tree.get(absent);
      ASSERT_TRUE(found.has_value());
      ASSERT_FALSE(found->has_value());
    }
  }

  // Everything comes back in order, and removing it all leaves an empty tree and no pages.
  ASSERT_EQ(tree.slot().header.has_value(), !model.empty());
  // The key is passed to the tree by reference into the model, so the model's entry is erased only
  // afterwards.
  for (auto it = model.begin(); it != model.end();) {
    auto removed = tree.remove(it->first);
    ASSERT_TRUE(removed.has_value() && removed->has_value());
    ASSERT_EQ(**removed, it->second);
    it = model.erase(it);
    // Also true at size 0, so the emptied tree is checked too.
    if (model.size() % 16 == 0)
      check(run.steps, "final removal");
  }
  EXPECT_FALSE(tree.slot().header.has_value());
  // Committed pages given up by the removals are freed only at a commit, so the page count is read
  // after it.
  tree.commit();
  EXPECT_EQ(tree.store().allocated_count(), 0u);
}

const ModelRun kRuns[] = {
    {"SmallEntriesSeed1", 1, 1000, 0},
    {"SmallEntriesSeed2", 2, 1000, 0},
    {"EntriesLargerThanAPage", 3, 900, 6},
};

class BtreeModel : public ::testing::TestWithParam<ModelRun> {};

TEST_P(BtreeModel, VariableKeys) {
  run_model<BytesKey, VariableValue>(GetParam());
}
TEST_P(BtreeModel, TextKeysWithShortenedSeparators) {
  run_model<TextKey, VariableValue>(GetParam());
}
TEST_P(BtreeModel, Fixed32ByteKeys) {
  run_model<FixedBytesKey<32>, VariableValue>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Runs, BtreeModel, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelm::testing
