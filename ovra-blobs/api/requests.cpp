/*
 * Builds the one-line debug texts of the request records and the blob status. Each record formats
 * its own fields and leaves hashes, tags and values to their own debug methods; optional fields
 * pass through option_debug, so absence looks the same everywhere. Doubled braces in the format
 * strings print as single ones.
 */
#include "ovra-blobs/api/requests.hpp"

#include <fmt/format.h>

namespace ovra_blobs {

std::string option_debug(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", *text) : std::string("None");
}

namespace {
// Maps a tag to its text and keeps absence as absence, so that option_debug can add the Some or
// None.
std::optional<std::string> tag_debug(const std::optional<Tag>& tag) {
  if (!tag)
    return std::nullopt;
  return tag->debug();
}
}  // namespace

std::string BlobDeleteRequest::debug() const {
  std::string list;
  for (const Hash& h : hashes) {
    // The separator goes before each hash but the first, which leaves none at the end.
    if (!list.empty())
      list += ", ";
    list += h.debug();
  }
  return fmt::format("BlobDeleteRequest {{ hashes: [{}], force: {} }}", list, force);
}

std::string SetTagRequest::debug() const {
  return fmt::format("SetTagRequest {{ name: {}, value: {} }}", name.debug(), value.debug());
}

std::string CreateTagRequest::debug() const {
  return fmt::format("CreateTagRequest {{ value: {} }}", value.debug());
}

std::string DeleteTagsRequest::debug() const {
  return fmt::format("DeleteTagsRequest {{ from: {}, to: {} }}", option_debug(tag_debug(from)),
                     option_debug(tag_debug(to)));
}

std::string RenameTagRequest::debug() const {
  return fmt::format("RenameTagRequest {{ from: {}, to: {} }}", from.debug(), to.debug());
}

std::string BlobStatusRequest::debug() const {
  return fmt::format("BlobStatusRequest {{ hash: {} }}", hash.debug());
}

std::string BlobStatus::debug() const {
  if (const auto* p = std::get_if<Partial>(&value)) {
    // An unverified size prints as "Partial { size: None }", a known one as "Partial { size:
    // Some(5) }".
    return fmt::format(
        "Partial {{ size: {} }}",
        option_debug(p->size ? std::optional(std::to_string(*p->size)) : std::nullopt));
  }
  if (const auto* c = std::get_if<Complete>(&value))
    return fmt::format("Complete {{ size: {} }}", c->size);
  // The only alternative left after the two tests above.
  return "NotFound";
}

}  // namespace ovra_blobs
