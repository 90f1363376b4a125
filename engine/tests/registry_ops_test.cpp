/*
 * Exercises the operations on an in-memory Registry: finding, adding and removing shares,
 * creating, revoking and authorizing invitations, and deciding which family members see a share.
 * Real folders are needed only for adding shares, and come from a TempDir. The Invitations tests
 * create invitations through make(), which stores them in reg_, then alter reg_ and check that
 * authorization follows its present state. The current time is passed in as a plain number, so
 * expiry is tested without waiting.
 */
#include "engine/registry_ops.hpp"

#include <gtest/gtest.h>

#include "engine/tests/temp_dir.hpp"
#include "platform/base/base58.hpp"
#include "platform/base/unicode.hpp"

namespace ombrik::engine {
namespace {

using testing::TempDir;

// Builds the record directly instead of through registry_add_share, so the test picks the id and
// no folder is checked.
Share share(std::string id, std::string name, bool family = false,
            std::vector<std::string> groups = {}) {
  return Share{std::move(id), std::move(name), "/tmp", 1, family, std::move(groups)};
}

TEST(ResolveShare, ByIdOrNameAndAmbiguity) {
  Registry r = default_registry();
  // An id match gets no preference over a name match: "id1" fits the first share by id and the
  // third by name, and is refused as ambiguous.
  r.shares = {share("id1", "Same"), share("id2", "Same"), share("id3", "id1")};
  EXPECT_EQ(resolve_share(r, "Same").error().text(),
            "several shares are named \"Same\", use the identifier");
  // One share's id is another's name.
  EXPECT_EQ(resolve_share(r, "id1").error().text(),
            "several shares are named \"id1\", use the identifier");
  EXPECT_EQ(resolve_share(r, "nope").error().text(), "share not found: nope");
  EXPECT_EQ((*resolve_share(r, "id2"))->id, "id2");
  auto removed = registry_remove_share(r, "id2");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->id, "id2");
  EXPECT_EQ(r.shares.size(), 2u);
  // "Same" was ambiguous above, but with id2 gone it fits one share, so this line depends on the
  // removal before it.
  EXPECT_EQ(registry_remove_share(r, "Same")->id, "id1");
  EXPECT_EQ(registry_revoke_invite(r, "x").error().text(), "invitation not found: x");
}

TEST(AddShare, NamesAndErrors) {
  TempDir dir;
  // The file is used further down as a path that exists but is not a folder.
  testing::write_file(dir / "folder" / "f", "x");
  Registry r = default_registry();
  // The detour through ".." must not reach the registry: the stored path is the canonical one.
  auto named = registry_add_share(r, (dir / "folder" / ".." / "folder").string(), "Mine");
  ASSERT_TRUE(named.has_value()) << named.error().text();
  EXPECT_EQ(named->name, "Mine");
  EXPECT_EQ(named->path, std::filesystem::canonical(dir / "folder"));
  // Six bytes are 48 bits, and 58^8 is less than 2^48, so the text can need nine base58 digits but
  // no more. Smaller values give shorter text, hence an upper bound here and an exact size after
  // decoding.
  EXPECT_LE(named->id.size(), 9u);
  EXPECT_EQ(base58_decode(named->id)->size(), 6u);
  EXPECT_FALSE(named->family);

  // The folder is already shared as "Mine" and is accepted again, so the count below reaches 3.
  // Without a name, the last part of the path is used; "/" has none and gets a fixed name.
  EXPECT_EQ(registry_add_share(r, (dir / "folder").string(), std::nullopt)->name, "folder");
  EXPECT_EQ(registry_add_share(r, "/", std::nullopt)->name, "partage");
  EXPECT_EQ(r.shares.size(), 3u);

  auto missing = registry_add_share(r, (dir / "gone").string(), std::nullopt);
  EXPECT_EQ(missing.error().text(),
            "folder not found: " + (dir / "gone").string() + ": No such file or directory");
  auto file = registry_add_share(r, (dir / "folder" / "f").string(), std::nullopt);
  EXPECT_EQ(file.error().text(),
            std::filesystem::canonical(dir / "folder" / "f").string() + " is not a folder");
  // Neither failed call left a share behind.
  EXPECT_EQ(r.shares.size(), 3u);
}

// A folder whose name is not UTF-8 gets a name with U+FFFD in place of each bad sequence, the
// same in the share returned and the share stored, while the path keeps the folder's own bytes.
TEST(AddShare, NameOfAFolderWhoseNameIsNotUtf8) {
  struct Case {
    std::string folder;
    std::string name;
  };
  // The bytes EF BF BD are U+FFFD in UTF-8. In the third case e2 opens a three-byte sequence and
  // 82 continues it, so the two are replaced together, while ff and fe can never begin a sequence
  // and are replaced singly.
  const Case cases[] = {
      {"caf\xe9", "caf\xEF\xBF\xBD"},            // Latin-1
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // one replacement per bad byte
      {"x\xe2\x82y", "x\xEF\xBF\xBDy"},          // a cut sequence is one replacement
      {"caf\xc3\xa9", "caf\xc3\xa9"},            // well-formed stays as it is
  };
  TempDir dir;
  Registry r = default_registry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This needs a file system that takes names which are not UTF-8; elsewhere create_directory
    // throws and the test fails here.
    std::filesystem::create_directory(dir / c.folder);
    auto added = registry_add_share(r, (dir / c.folder).string(), std::nullopt);
    ASSERT_TRUE(added.has_value()) << added.error().text();
    EXPECT_EQ(added->name, c.name);
    EXPECT_EQ(r.shares.back().name, c.name);
    EXPECT_EQ(added->path.filename().string(), c.folder);
    EXPECT_EQ(r.shares.back().path, added->path);
  }
}

// GoogleTest builds a new fixture for each test, so changes to reg_ do not carry over from one
// test to the next.
class Invitations : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = default_registry();
    reg_.relays = {"https://relay"};
    reg_.shares = {share("s1", "One"), share("s2", "Two")};
  }

  // The query must fit exactly one share of reg_, by id or name. The check inside is an EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  NewInvite make(std::string query, std::optional<std::uint64_t> expires = std::nullopt,
                 std::optional<std::string> name = std::nullopt) {
    auto made = registry_new_invite(reg_, node_, query, std::move(name), true, expires);
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  Registry reg_;
  std::array<std::uint8_t, 32> node_{7};
};

TEST_F(Invitations, NewInviteCarriesWhatTheTicketNeeds) {
  auto made = make("One");
  EXPECT_EQ(made.invite.id, base58_encode(made.id));
  // No name was given, so the invitation's id serves as its name.
  EXPECT_EQ(made.invite.name, made.invite.id);
  EXPECT_EQ(made.invite.share, "s1");
  EXPECT_TRUE(made.invite.browse);
  EXPECT_TRUE(made.invite.download);
  // The registry's record holds the secret as a 64-character hash, while the raw bytes come back
  // beside it in `made`.
  EXPECT_EQ(made.invite.secret_hash, invite_secret_hash(made.secret));
  EXPECT_EQ(made.invite.secret_hash.size(), 64u);
  EXPECT_EQ(made.relays, reg_.relays);
  EXPECT_EQ(made.node, node_);
  ASSERT_EQ(reg_.invites.size(), 1u);
  EXPECT_EQ(reg_.invites[0], made.invite);
  EXPECT_EQ(make("s2", std::nullopt, "Named").invite.name, "Named");
}

// An invitation is good while now is less than its expiry: with 1000, second 999 passes and second
// 1000 is already refused.
TEST_F(Invitations, AuthorizeAcceptsOnlyTheRightLiveInvitation) {
  auto made = make("One", 1000);
  auto ok = authorize_invitation(reg_, made.id, made.secret, 999);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->share.id, "s1");
  EXPECT_EQ(ok->invite.id, made.invite.id);
  EXPECT_TRUE(find_valid_invite(reg_, made.invite.id, 999));

  auto wrong = made.secret;
  // One flipped bit in the last of the 32 bytes must be enough to refuse the secret.
  wrong[31] ^= 1;
  auto unknown = made.id;
  unknown[0] ^= 1;
  struct Case {
    const char* what;
    std::array<std::uint8_t, 8> id;
    std::array<std::uint8_t, 32> secret;
    std::uint64_t now;
  };
  // Each case differs from the accepted call above in one argument, and all must give the same
  // text, so a caller cannot tell which check failed.
  const Case denied[] = {
      {"wrong secret", made.id, wrong, 999},
      {"unknown id", unknown, made.secret, 999},
      {"expired at its second", made.id, made.secret, 1000},
      {"expired later", made.id, made.secret, 5000},
  };
  for (const auto& c : denied) {
    auto r = authorize_invitation(reg_, c.id, c.secret, c.now);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), kAccessDenied) << c.what;
  }
  EXPECT_FALSE(find_valid_invite(reg_, made.invite.id, 1000));
}

TEST_F(Invitations, StoredHashForms) {
  auto made = make("One");
  // The three steps build on each other: upper-case hex still matches, 63 characters do not, and a
  // final "g" restores the length but is not a hex digit.
  reg_.invites[0].secret_hash = unicode::to_upper(reg_.invites[0].secret_hash);
  EXPECT_TRUE(authorize_invitation(reg_, made.id, made.secret, 1).has_value());
  reg_.invites[0].secret_hash.pop_back();
  EXPECT_FALSE(authorize_invitation(reg_, made.id, made.secret, 1).has_value());
  reg_.invites[0].secret_hash += "g";
  EXPECT_FALSE(authorize_invitation(reg_, made.id, made.secret, 1).has_value());
}

TEST_F(Invitations, RemovingTheShareOrRevokingEndsAccess) {
  auto first = make("One");
  auto second = make("One", std::nullopt, "Second");
  auto other = make("Two");
  ASSERT_TRUE(registry_revoke_invite(reg_, "Second").has_value());
  EXPECT_FALSE(authorize_invitation(reg_, second.id, second.secret, 1).has_value());
  EXPECT_TRUE(authorize_invitation(reg_, first.id, first.secret, 1).has_value());

  // Removing a share takes its invitations along. After the revocation two were left, `first` on
  // s1 and `other` on s2, so one remains.
  ASSERT_TRUE(registry_remove_share(reg_, "s1").has_value());
  EXPECT_FALSE(authorize_invitation(reg_, first.id, first.secret, 1).has_value());
  EXPECT_EQ(reg_.invites.size(), 1u);
  EXPECT_TRUE(authorize_invitation(reg_, other.id, other.secret, 1).has_value());

  // An invitation whose share went away by other means is denied and not counted.
  reg_.shares.clear();
  EXPECT_FALSE(authorize_invitation(reg_, other.id, other.secret, 1).has_value());
  EXPECT_FALSE(find_valid_invite(reg_, other.invite.id, 1));
}

TEST(Visibility, FamilyRules) {
  const std::string a(64, 'a'), b(64, 'b'), stranger(64, 'f');
  Registry r = default_registry();
  Member ma{"A", a, {}, {}, 0, false};
  Member mb{"B", b, {}, {}, 0, false};
  // Node a belongs to both families and node b only to G2, which is why g1 is visible to a but not
  // to b.
  r.families = {Family{"One", "G1", false, {ma}}, Family{"Two", "G2", false, {ma, mb}}};
  Share all = share("all", "all", true);
  Share g1 = share("g1", "g1", true, {"G1"});
  Share g2 = share("g2", "g2", true, {"G2"});
  // The groups listed here have no effect, because the family flag is off.
  Share off = share("off", "off", false, {"G1", "G2"});
  r.shares = {all, g1, g2, off};
  // The references point at the shares and strings declared above, which must outlive the table.
  struct Case {
    const Share& share;
    const std::string& node;
    bool visible;
  };
  const Case cases[] = {
      {all, a, true}, {all, b, true}, {all, stranger, false}, {g1, a, true},   {g1, b, false},
      {g2, a, true},  {g2, b, true},  {off, a, false},        {off, b, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share_visible_to(r, c.node, c.share), c.visible) << c.share.id << " " << c.node[0];
  }
  // g1 exists, but a share the node may not see gives the same null as a missing one.
  EXPECT_EQ(find_family_share(r, b, "g1"), nullptr);
  EXPECT_EQ(find_family_share(r, b, "g2")->id, "g2");
  EXPECT_EQ(find_member(r, b)->name, "B");
  EXPECT_EQ(find_member(r, stranger), nullptr);
  EXPECT_TRUE(share_visible_in_group(g1, "G1"));
  EXPECT_FALSE(share_visible_in_group(g1, "G2"));
  // A family share without groups is open to any code; this function is not given the registry, so
  // it cannot check that the family exists.
  EXPECT_TRUE(share_visible_in_group(all, "anything"));
  EXPECT_FALSE(share_visible_in_group(off, "G1"));

  // Records whose node is empty or not a node id text match nobody, not even that same text.
  std::string upper(64, 'C');
  // `all` is open to every family, so a refusal below comes from the member lookup. "Upper" has
  // the right length and fails on case alone, unlike the stored secret hash, which may be upper
  // case.
  r.families.push_back(Family{"Bad", "G3", false,
                              {Member{"Blank", "", {}, {}, 0, false},
                               Member{"Upper", upper, {}, {}, 0, false},
                               Member{"Short", "abc", {}, {}, 0, false}}});
  for (const std::string& node : {std::string(), upper, std::string("abc")}) {
    EXPECT_EQ(find_member(r, node), nullptr) << node;
    EXPECT_FALSE(share_visible_to(r, node, all)) << node;
  }

  // Even a share open to every family needs a family: node a, accepted earlier, is now a stranger.
  r.families.clear();
  EXPECT_FALSE(share_visible_to(r, a, all));
}

}  // namespace
}  // namespace ombrik::engine
