// Tracing spans of the blob store: a span names a piece of work (a command served by an actor,
// an import) with its fields, inside the span of whoever asked for it. Requests carry the span
// that was current where they were made; log events written while a span is entered on a
// thread start with its path, as in "import_path{path=/a/b}:tx{op=w3}: deleting Data for ...".
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ovra_blobs {

class Span {
 public:
  // No span: log events carry no prefix.
  Span() = default;
  // A span called `name` with its fields written out ("op=w3"), inside `parent`.
  Span(const Span& parent, std::string name, std::string fields = {});

  // The span entered on this thread, or none.
  static Span current();

  bool is_none() const { return !node_; }
  // The names and fields from the outermost span inward, "outer{a=1}:tx{op=w3}"; empty for none.
  std::string path() const;

  // Keeps the span current on this thread until it is released; spans are entered and left in
  // nested order on one thread.
  class [[nodiscard]] Entered {
   public:
    Entered(Entered&&) = delete;
    ~Entered();

   private:
    friend class Span;
    explicit Entered(const Span& span);
    std::shared_ptr<const void> previous_;
  };
  Entered enter() const { return Entered(*this); }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// Writes the formatted event to `logger` at `level`, after the current span's path and ": ";
// nothing is formatted when the level is filtered out.
template <class... Args>
void log_event(spdlog::logger& logger, spdlog::level::level_enum level,
               fmt::format_string<Args...> format, Args&&... args) {
  if (!logger.should_log(level))
    return;
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  const std::string path = Span::current().path();
  if (path.empty())
    logger.log(level, "{}", message);
  else
    logger.log(level, "{}: {}", path, message);
}

}  // namespace ovra_blobs
