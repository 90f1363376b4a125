/*
 * Checks the three ways an IoError gets its content: from an errno value, from a kind with a
 * message, and from a kind with a payload. The first test runs a table of codes through from_errno
 * and compares kind, code and both text forms. The second uses TextPayload, a minimal payload that
 * holds a string, to see which source the text comes from and when two errors are equal.
 */
#include "platform/base/io_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

namespace ombrik {
namespace {

TEST(IoError, SystemErrorsKeepTheirTextKindAndCode) {
  struct Case {
    int code;
    IoErrorKind kind;
    const char* text;
  };
  // The texts are the GNU C library's. 9999 is no known errno, so it shows that such a code still
  // keeps its number and gets kOther.
  const Case cases[] = {
      {ENOENT, IoErrorKind::kNotFound, "No such file or directory"},
      {EACCES, IoErrorKind::kPermissionDenied, "Permission denied"},
      {ENOLCK, IoErrorKind::kUnsupported, "No locks available"},
      {EXDEV, IoErrorKind::kCrossesDevices, "Invalid cross-device link"},
      {EIO, IoErrorKind::kOther, "Input/output error"},
      {9999, IoErrorKind::kOther, "Unknown error 9999"},
  };
  for (const Case& c : cases) {
    const IoError error = IoError::from_errno(c.code);
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(error.os_code(), c.code);
    EXPECT_EQ(error.text(), c.text);
    // For ENOENT, which is 2 on Linux, this expects "No such file or directory (os error 2)".
    EXPECT_EQ(error.text_with_os_code(),
              std::string(c.text) + " (os error " + std::to_string(c.code) + ")");
  }
  // A kind given by the caller wins; the code stays.
  EXPECT_EQ(IoError::from_errno(EINVAL, IoErrorKind::kUnsupported).kind(),
            IoErrorKind::kUnsupported);
  // Kind and text agree here, so the OS code alone must make the two differ.
  EXPECT_NE(IoError::from_errno(EIO), IoError(IoErrorKind::kOther, "Input/output error"));
}

class TextPayload final : public IoErrorPayload {
 public:
  explicit TextPayload(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }
  bool equals(const IoErrorPayload& other) const override {
    // The pointer form of dynamic_cast gives null for another payload type, so such a comparison
    // is false and does not throw.
    const auto* same = dynamic_cast<const TextPayload*>(&other);
    return same != nullptr && same->text_ == text_;
  }

 private:
  std::string text_;
};

TEST(IoError, TextComesFromThePayloadTheMessageOrTheKind) {
  const IoError own(IoErrorKind::kWriteZero, "failed to write whole buffer");
  EXPECT_EQ(own.text(), "failed to write whole buffer");
  EXPECT_EQ(own.text_with_os_code(), "failed to write whole buffer");
  // An empty message falls back to the text of the kind.
  EXPECT_EQ(IoError(IoErrorKind::kUnexpectedEof, "").text(), "unexpected end of file");

  const IoError carried(IoErrorKind::kInvalidData, std::make_shared<const TextPayload>("bad leaf"));
  EXPECT_EQ(carried.text(), "bad leaf");
  // The two payloads are separate objects, so equality has to come from equals and not from the
  // pointers.
  EXPECT_EQ(carried,
            IoError(IoErrorKind::kInvalidData, std::make_shared<const TextPayload>("bad leaf")));
  EXPECT_NE(carried,
            IoError(IoErrorKind::kInvalidData, std::make_shared<const TextPayload>("bad root")));
  // The same words as a plain message are not equal to a payload that yields them.
  EXPECT_NE(carried, IoError(IoErrorKind::kInvalidData, "bad leaf"));
}

}  // namespace
}  // namespace ombrik
